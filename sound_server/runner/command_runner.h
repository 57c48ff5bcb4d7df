// Runs an outside program from one command line, cut at blanks, without a shell.
#pragma once
#include <sys/types.h>

extern "C" int zuvelonSystem(const char* command);

// zuvelonSystem in two steps, for a caller with more to do while a foreground program runs. runnerStart
// does all of it but the wait: a started foreground program's pid in *child (0 when none), and the result
// zuvelonSystem gives for a command that ends here (not run, or started in the background).
int runnerStart(const char* command, pid_t* child);
// Waits for that child and returns its wait status, -1 when the wait fails.
int runnerWait(pid_t child);
