// Where the server's sound goes (its device, an OSS emulation, or nowhere), told from the lines it prints
// when it opens the device, before its "OK".
#include <cstdio>
#include <cstring>

#include "client_internal.h"

namespace {

// The start of the server's output, where its lines about the device stand; reading it from the file
// takes nothing away from client_take_output.
enum { clientWhereReadBytes = 16384, clientWhereLineBytes = 1024 };

// Adds one line to detail (size bytes, may be null), after a newline when there is something already.
void client_where_append(char* detail, size_t size, const char* line) {
    if (!detail || size == 0)
        return;
    size_t used = strlen(detail);
    snprintf(detail + used, size - used, "%s%s", used ? "\n" : "", line);
}

// The server's lines that say why nothing plays: its device failures, and its own remarks before the last
// of them (an emulation it tried, an output choice it did not know). Later lines are about other things.
void client_where_why(const char* text, char* detail, size_t size) {
    size_t kept = 0;
    for (const char* at = text; *at;) {
        size_t length = strcspn(at, "\n");
        char line[clientWhereLineBytes];
        snprintf(line, sizeof line, "%.*s", static_cast<int>(length), at);
        bool failure = client_output_device_failed(line) != 0;
        if (failure || strncmp(line, SOUND_PREFIX_SERVER, strlen(SOUND_PREFIX_SERVER)) == 0) {
            client_where_append(detail, size, line);
            if (failure && detail)
                kept = strlen(detail);
        }
        at += length + (at[length] == '\n' ? 1 : 0);
    }
    if (detail && size > 0)
        detail[kept] = '\0';
}

}  // namespace

int client_sound_output(SoundClient* client, char* detail, size_t size) {
    if (detail && size > 0)
        detail[0] = '\0';
    if (client->outputFd < 0) {
        client_fail(client, "no server was started, so nothing tells where its sound goes");
        return SOUND_FAILED;
    }
    char text[clientWhereReadBytes];
    client_output_read(client, 0, client_output_size(client), text, sizeof text);
    if (client_output_device_failed(text)) {
        client_where_why(text, detail, size);
        return SOUND_OUTPUT_NOWHERE;
    }
    if (const char* said = strstr(text, SOUND_SAYS_EMULATION)) {
        const char* library = said + strlen(SOUND_SAYS_EMULATION);
        char name[clientWhereLineBytes];
        snprintf(name, sizeof name, "%.*s", static_cast<int>(strcspn(library, " \n")), library);
        client_where_append(detail, size, name);
        return SOUND_OUTPUT_EMULATION;
    }
    client_where_append(detail, size, "/dev/dsp");
    return SOUND_OUTPUT_DEVICE;
}
