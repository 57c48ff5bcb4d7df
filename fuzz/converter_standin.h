// The converter as the command fuzz target sees it: a stand-in for the command runner that checks each
// converter line and writes one of a few small WAV files (or none) where the real converter would.
#pragma once
#include <sys/types.h>

// Runs of the converter so far, and the latest line.
extern int converterRuns;
extern char converterLine[2000];

extern "C" int zuvelonSystem(const char* command);

// The runner's two steps as the server calls them: the file is written before runnerStart returns, so no
// child is ever left to wait for.
int runnerStart(const char* command, pid_t* child);
int runnerWait(pid_t child);
