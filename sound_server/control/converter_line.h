// The converter run of a "REGS" command: its file name, the rate that carries the pitch, the command line for
// /usr/bin/sox and the freshly created file that the converter writes into.
#pragma once
#include <cstddef>

// Name characters at most; sourceName holds them and a NUL.
constexpr int kConverterNameLimit = 287;
// "/usr/bin/sox ", "./", 287 name bytes, " -r ", an int, " -c2 -b 16 /tmp/sound", an int, ".wav" and the NUL
// take 354 bytes at most.
constexpr int kConverterLineSize = 400;
constexpr int kConverterPathSize = 32;
constexpr int kPlayRate = 22050;

// Takes the name of a "REGS" text of length bytes from index 5 into name (kConverterNameLimit + 1 bytes) and
// returns the index at which it ended. The name ends at the 287th character, before the text's last
// character, or before a byte 0x01..0x20; index 4 is skipped whatever it holds.
int converterReadName(const char* text, int length, char* name);

// Reads " %d %d %f %f %f" from the text at from: slot, loop flag, pitch and two unused numbers. Returns the
// count of fields read (5 when the command is complete).
int converterReadNumbers(const char* from, int* slot, int* loopFlag, float* pitch);

// Sampling rate for the conversion; a pitch below 0.01 is replaced by 1.0.
int converterRate(float* pitch);

// "/usr/bin/sox NAME -r RATE -c2 -b 16 /tmp/soundSLOT.wav"; a name not beginning with "/" gets "./" in front
// so the converter takes it as a plain file. False when it would not fit into size bytes.
bool converterBuildLine(char* line, size_t size, const char* name, int rate, int slot);

// "/tmp/soundSLOT.wav". False when it would not fit into size bytes.
bool converterOutputPath(char* path, size_t size, int slot);

// Removes whatever lies at path and creates an empty file there for this process alone (never through a
// link). Returns 0, or -1 after printing why.
int converterPrepareOutput(const char* path);
