// The live way's output clock: the server looks at the device every few milliseconds and renders the small
// blocks it needs to keep a few queued, whatever the client sends.
#pragma once

// Frames of a block at 48000 Hz (5.3 ms); the block scales with the rate the device took.
constexpr int kLiveBlockFrames = 256;
// Blocks kept queued in the device: after each look it holds between kLiveDepthBlocks - kLiveBlocksPerWrite
// and kLiveDepthBlocks of them. Through PulseAudio's emulation a depth of 4 rendered a block at a time kept
// about 20 ms ahead of the listener (stream and sink) and any hiccup of the daemon, the emulation's thread or
// the server longer than that dropped blocks (37 quiet runs in 58 s of tones on two busy processors); 6 kept
// about 26 ms ahead and lost 6 in 54 s. Rendered two at a time, 7 keep the same five blocks at the least,
// for 24-29 ms median from a call to the first sample heard (max 37, within 45).
constexpr int kLiveDepthBlocks = 7;
// Blocks rendered together and written in one write once that many are due. Each wake of the server and
// each write (which wakes the emulation's thread) costs far more processor time than rendering a block: two
// at a time halve both, for half a block more latency on average at the same least depth.
constexpr int kLiveBlocksPerWrite = 2;
// The longest the server sleeps between looks (at the device and at the queue): a command waits at most
// this long, and a write of two blocks is due about as often, so the server wakes about once a write.
constexpr int kLiveLongestSleepUs = 11000;

// The fragment request for the device: fragments of about a block, a buffer of a few of them.
int livePacingFragmentRequest();
// Frames of one block at the rate the device took (kLiveBlockFrames at 48000 Hz).
int livePacingBlockFrames();
// Renders and writes the blocks the device needs now, kLiveBlocksPerWrite or more in one write. Returns the
// microseconds (1..kLiveLongestSleepUs) the server may sleep before it looks again: until the next block is
// due.
int livePacingStep();
// Nothing known of the device's fill: the next step asks it.
void livePacingReset();
