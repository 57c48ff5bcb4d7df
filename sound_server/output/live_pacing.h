// The live way's output clock: the server looks at the device every few milliseconds and renders the small
// blocks it needs to keep a few queued, whatever the client sends.
#pragma once

// Frames of a block at 48000 Hz (5.3 ms); the block scales with the rate the device took.
constexpr int kLiveBlockFrames = 256;
// Blocks kept queued in the device: after each look it holds between kLiveDepthBlocks - 1 and
// kLiveDepthBlocks of them. Through PulseAudio's emulation 4 kept about 20 ms ahead of the listener (stream
// and sink) and any hiccup of the daemon, the emulation's thread or the server longer than that dropped
// blocks (37 quiet runs in 58 s of tones on two busy processors); 6 keep about 26 ms ahead and lost 6 in
// 54 s, for 25-28 ms median from a call to the first sample heard (max 34, within 45).
constexpr int kLiveDepthBlocks = 6;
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
