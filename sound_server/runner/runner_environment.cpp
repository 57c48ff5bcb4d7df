// The environment a program started by the command runner gets: the converter writes a file and never plays,
// so the OSS emulation preloaded into the server, and the server's marker of it, are not passed on to it.
#include "runner/runner_environment.h"

#include <cstring>

#include "output/emulation_names.h"
#include "sound_protocol.h"

extern char** environ;

namespace {

bool runnerIsPreload(const char* entry) {
    return strncmp(entry, "LD_PRELOAD=", 11) == 0;
}

// The marker the server sets for itself when it starts anew under an emulation is the server's alone.
bool runnerIsMarker(const char* entry) {
    size_t n = strlen(SOUND_ENV_EMULATION);
    return strncmp(entry, SOUND_ENV_EMULATION, n) == 0 && entry[n] == '=';
}

}  // namespace

void runnerEnvironmentSize(size_t* entries, size_t* preloadBytes) {
    *entries = 0;
    *preloadBytes = 0;
    for (char** entry = environ; *entry != nullptr; entry++) {
        ++*entries;
        if (runnerIsPreload(*entry))
            *preloadBytes += strlen(*entry) + 1;
    }
}

char** runnerBuildEnvironment(char** envp, char* preload) {
    size_t n = 0;
    for (char** entry = environ; *entry != nullptr; entry++) {
        if (runnerIsMarker(*entry))
            continue;
        if (!runnerIsPreload(*entry)) {
            envp[n++] = *entry;
            continue;
        }
        // The list is separated by colons or blanks; what is kept is never longer than the entry.
        envp[n++] = preload;
        memcpy(preload, "LD_PRELOAD=", 11);
        char* out = preload + 11;
        for (const char* p = *entry + 11; *p != '\0';) {
            const char* start = p;
            while (*p != '\0' && *p != ':' && *p != ' ')
                p++;
            size_t length = static_cast<size_t>(p - start);
            if (length > 0 && emulationLibraryNamed(start, length) == nullptr) {
                if (out != preload + 11)
                    *out++ = ':';
                memcpy(out, start, length);
                out += length;
            }
            if (*p != '\0')
                p++;
        }
        *out++ = '\0';
        preload = out;
    }
    envp[n] = nullptr;
    return envp;
}
