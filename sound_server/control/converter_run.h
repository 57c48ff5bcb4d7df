// Converting the file of a "REGS" into the slot's output file: by its content, with the programs it needs,
// in one or two steps through the command runner.
#pragma once

// Converts the client's file name into output (held by the caller) at rate, waiting for each program. False,
// after printing why, when nothing was run: a program or file the format needs is missing, or the lines or
// the intermediate file of a second step could not be made. A program that fails is left to the header
// reader, as a failed converter always was.
bool converterConvert(const char* name, int rate, const char* output);
