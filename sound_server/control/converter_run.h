// Converting the file of a "REGS" into the slot's output file: by its content, with the programs it needs,
// in one or two steps through the command runner, each within the bounds of every conversion.
#pragma once

#include "control/slot_file.h"

// Converts the client's file name into output (created and held by the caller) at rate, waiting for each
// program. False, after printing why, when nothing is to be read: a name sox reads as a playlist, a program
// or file the format needs is missing, the lines or the intermediate file of a second step could not be
// made, a program could not be started, or it passed a bound and was ended; in the last two cases output is
// removed and let go. A program that fails by itself is left to the header reader, as a failed converter
// always was.
bool converterConvert(const char* name, int rate, SlotFile* output);
