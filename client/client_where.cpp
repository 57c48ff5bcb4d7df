// Where the server's sound goes (its device, an OSS emulation, or nowhere), told from the lines it prints
// when it opens the device, before its "OK".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "client_internal.h"

// What the server adds to its line whenever it cannot open the device.
#define CLIENT_WHERE_QUESTION " (is something else using it?)"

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

// The server asks "(is something else using it?)" whatever kept it from the device; where there is no
// device file at all (and so it found no emulation to start under either) the question misleads, and the
// reason takes its place.
void client_where_no_device(char* detail, size_t size) {
    // What the server tried instead (an emulation, and why it was not used) is in its lines before.
    static const char reason[] = ": there is no /dev/dsp on this machine";
    char* at = detail ? strstr(detail, SOUND_SAYS_DEVICE_OPEN CLIENT_WHERE_QUESTION) : nullptr;
    if (!at || access("/dev/dsp", F_OK) == 0 || errno != ENOENT)
        return;
    char rest[clientWhereReadBytes];
    snprintf(rest, sizeof rest, "%s", at + strlen(SOUND_SAYS_DEVICE_OPEN CLIENT_WHERE_QUESTION));
    size_t used = static_cast<size_t>(at - detail) + strlen(SOUND_SAYS_DEVICE_OPEN);
    if (used >= size)
        return;
    snprintf(detail + used, size - used, "%s%s", reason, rest);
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
        client_where_no_device(detail, size);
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
