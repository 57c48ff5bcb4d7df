// The console's message buffer, filled once from the command line before any widget exists.
#include "console_window.h"

#include <cstring>

char messageBuffer[kMessageBufferSize];

static const char kBuiltinMessage[] = "something strange happened with\nthe Zuvelon console...";

void consoleTakeMessage(int argc, char** argv) {
    // strncpy pads with NULs up to kMessageBytes, and the buffer is zero beyond, so the text always ends in a
    // NUL.
    const char* source = argc >= 2 ? argv[1] : kBuiltinMessage;
    strncpy(messageBuffer, source, kMessageBytes);
}
