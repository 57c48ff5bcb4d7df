// Reading the text of a "REGS" command: the file name from index 5 on, then the slot, loop flag and pitch.
#pragma once

// Name characters at most; sourceName holds them and a NUL.
constexpr int kRegsNameLimit = 287;

// Takes the name of a "REGS" text of length bytes from index 5 into name (kRegsNameLimit + 1 bytes) and
// returns the index at which it ended. The name ends at the 287th character, before the text's last
// character, or before a byte 0x01..0x20; index 4 is skipped whatever it holds.
int regsReadName(const char* text, int length, char* name);

// Reads " %d %d %f %f %f" from the text at from: slot, loop flag, pitch and two unused numbers. Returns the
// count of fields read (5 when the command is complete).
int regsReadNumbers(const char* from, int* slot, int* loopFlag, float* pitch);
