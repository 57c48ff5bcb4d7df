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
