// The converter as the command fuzz target sees it: a stand-in for the command runner that checks each
// converter line and writes one of a few small WAV files (or none) where the real converter would.
#pragma once
#include <sys/types.h>

// Runs of the converter so far, and the latest line.
extern int converterRuns;
extern char converterLine[2000];

extern "C" int zuvelonSystem(const char* command);
// Set by the server for the time of a conversion; never called here, since the file is written before
// zuvelonSystem returns and no child is ever waited for.
extern void (*runnerWhileWaiting)(pid_t child);
