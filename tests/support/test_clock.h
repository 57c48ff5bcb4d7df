// The tests' clock: monotonic milliseconds and sleeping, for deadlines and pacing.
#pragma once

// Milliseconds on the monotonic clock from an arbitrary origin.
long long nowMs();
void sleepMs(int ms);
