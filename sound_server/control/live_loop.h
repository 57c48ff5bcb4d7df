// The live way's loop: the server's own clock. It wakes when the next block is due (every few milliseconds),
// takes every command waiting in the queue, abandons the slots left alone too long and renders what the
// device needs.
#pragma once

// Start-up of the live way, in place of the exact way's device opening: the rendering priority, the device
// at its own rate, and the server's line saying what it took.
void liveStart();
// Runs the live way after "OK"; ends the process on "QUIT" or when the queue fails.
[[noreturn]] void liveLoopRun();
// One look: drains the queue (without waiting), follows the conversions, checks the hold, renders. The
// microseconds the server may sleep before the next look.
int liveLoopWake();
