// A client's text as the server prints it: the library, and whoever reads the server's output, tell its
// lines apart by their beginnings, so a command's text never brings a line break or a line of its own.
#include "control/printed_text.h"

#include <cstdio>

const char* printedText(char* printed, const char* text) {
    char* out = printed;
    for (size_t i = 0; i < 256 && text[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else if (c == '\n' || c == '\t' || c == '\r') {
            *out++ = '\\';
            *out++ = c == '\n' ? 'n' : (c == '\t' ? 't' : 'r');
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(out, 5, "\\x%02x", c);
            out += 4;
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
    return printed;
}
