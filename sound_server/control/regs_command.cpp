// Reading the text of a "REGS" command into the name and the numbers that the dispatcher registers.
#include "control/regs_command.h"

#include <cstdio>

int regsReadName(const char* text, int length, char* name) {
    int taken = 0;
    int i = 5;
    for (;;) {
        if (taken >= kRegsNameLimit)
            break;
        // The text's last character never joins the name.
        if (i >= length - 1)
            break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blank and control bytes end the name; bytes 0x80..0xFF are part of UTF-8 names and stay.
        if (c >= 0x01 && c <= 0x20)
            break;
        name[taken++] = static_cast<char>(c);
        i++;
    }
    name[taken] = '\0';
    // A text shorter than index 5 has its numbers, if any, at its end.
    return i < length ? i : (length > 0 ? length : 0);
}

int regsReadNumbers(const char* from, int* slot, int* loopFlag, float* pitch) {
    float unused1, unused2;
    int n = sscanf(from, " %d %d %f %f %f", slot, loopFlag, pitch, &unused1, &unused2);
    return n < 0 ? 0 : n;
}
