// The live way's rendering priority: a low real-time one where the system allows it, else a raised one,
// else the normal one; the converters start at the normal priority whatever was taken.
#pragma once

// Asks for the priority for this thread and the threads it starts until livePriorityKeepToItself (an OSS
// emulation's, started by the device's opening).
void livePriorityRaise();
// From now on every process and thread this one starts (the converters) begins at the normal priority.
void livePriorityKeepToItself();
// Called at every look (nowMs on the monotonic clock): once the process took more than 30 % of a processor
// over a second, every thread goes back to the normal priority, after a line saying so.
void livePriorityWatch(long long nowMs);
// What was taken, for the server's line: "round-robin 1", "nice -10" or "normal".
const char* livePriorityName();
