// Runs an outside program from one command line, cut at blanks, without a shell.
#pragma once
#include <sys/types.h>

extern "C" int zuvelonSystem(const char* command);

// Work for the caller while a foreground program runs: when set, called with the child's pid before the wait
// for it. It may return before the child ends or after, but must leave the child to be reaped.
extern void (*runnerWhileWaiting)(pid_t child);

// How the latest call's start went, and its errno when it failed: no child could be made (the call returned
// -1 after perror("fork") on standard error), or the child could not start the program (the child ended
// with status 255, as it does when the program fails that way itself).
enum RunnerStart { kRunnerStarted, kRunnerNoChild, kRunnerNoExec };
extern RunnerStart runnerLastStart;
extern int runnerLastStartError;

// Starts the program of a command line (cut as zuvelonSystem cuts it; no trailing "&") without waiting for
// it, for a caller that reaps it itself: the pid, or -1 with errno when the line cannot be run or no child
// can be made. The program ends with the caller, as a foreground program of zuvelonSystem does. Not
// exported.
pid_t runnerStart(const char* command);
