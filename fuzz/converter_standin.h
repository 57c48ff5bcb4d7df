// The converter as the command fuzz target sees it: a stand-in for the command runner that checks each
// converter line and writes one of a few small WAV files (or none) where the real converter would.
#pragma once

// Runs of the converter so far, and the latest line.
extern int converterRuns;
extern char converterLine[2000];

extern "C" int zuvelonSystem(const char* command);
