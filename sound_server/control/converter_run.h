// Converting the file of a "REGS" into the slot's output file: by its content, with the programs it needs,
// in one or two steps through the command runner, each within the bounds of every conversion.
#pragma once

#include "control/slot_file.h"
#include "control/sound_content.h"

// Converts the client's file name into output (created and held by the caller) at rate, waiting for each
// program. False, after printing why, when nothing is to be read: what converterCanConvert refuses, the
// lines or the intermediate file of a second step could not be made, a program could not be started, or it
// passed a bound and was ended; in the last two cases output is removed and let go. A program that fails by
// itself is left to the header reader, as a failed converter always was.
bool converterConvert(const char* name, int rate, SlotFile* output);

// What is checked before any program runs: that name is not one sox reads as a playlist, the content of the
// file at name, and that the programs and files it needs are there. False, after saying why, when it cannot
// be converted.
bool converterCanConvert(const char* name, SoundContent* content);
