// Converting the file of a "REGS" into the slot's output file: by its content, with the programs it needs,
// in one or two steps through the command runner.
#pragma once

#include "control/sound_content.h"

// Converts the client's file name into output (held by the caller) at rate, waiting for each program. False,
// after printing why, when nothing was run: a program or file the format needs is missing, or the lines or
// the intermediate file of a second step could not be made. A program that fails is left to the header
// reader, as a failed converter always was.
bool converterConvert(const char* name, int rate, const char* output);

// What is checked before any program runs: the content of the file at name, and that the programs and files
// it needs are there. False, after saying what is missing, when it cannot be converted.
bool converterCanConvert(const char* name, SoundContent* content);
