// The converter run of a "REGS" command: the rate that carries the pitch, the command line for /usr/bin/sox
// and the slot's output path (control/slot_file.h creates and holds the file there).
#pragma once
#include <cstddef>

// "/usr/bin/sox ", "./", 287 name bytes, " -r ", an int, " -c2 -b 16 ", an output path of at most 63 bytes
// and the NUL take 392 bytes at most.
constexpr int kConverterLineSize = 400;
constexpr int kConverterPathSize = 32;

// Sampling rate for the conversion; a pitch below 0.01 is replaced by 1.0.
int converterRate(float* pitch);

// "/usr/bin/sox NAME -r RATE -c2 -b 16 OUTPUT" (OUTPUT: "/tmp/soundSLOT.wav" but where another user's file
// holds that path); a name not beginning with "/" gets "./" in front so the converter takes it as a plain
// file. False when it would not fit into size bytes.
bool converterBuildLine(char* line, size_t size, const char* name, int rate, const char* output);

// "/tmp/soundSLOT.wav". False when it would not fit into size bytes.
bool converterOutputPath(char* path, size_t size, int slot);
