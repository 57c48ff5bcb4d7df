// The live way's output clock: the server looks at the device every few milliseconds and renders the small
// blocks it needs to keep a few queued, whatever the client sends.
#pragma once

// Frames of a block at 48000 Hz (5.3 ms); the block scales with the rate the device took.
constexpr int kLiveBlockFrames = 256;
// Blocks kept queued in the device: after each look it holds between kLiveDepthBlocks - 1 and
// kLiveDepthBlocks of them.
constexpr int kLiveDepthBlocks = 4;
// The longest the server sleeps between looks (at the device and at the queue): a command waits at most
// this long, and a block is due about as often, so the server wakes about once a block.
constexpr int kLiveLongestSleepUs = 5000;

// The fragment request for the device: fragments of about a block, a buffer of a few of them.
int livePacingFragmentRequest();
// Frames of one block at the rate the device took (kLiveBlockFrames at 48000 Hz).
int livePacingBlockFrames();
// Renders and writes the blocks the device needs now. Returns the microseconds
// (1..kLiveLongestSleepUs) the server may sleep before it looks again: until the next block is due.
int livePacingStep();
// Nothing known of the device's fill: the next step asks it.
void livePacingReset();
