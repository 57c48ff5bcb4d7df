// The environment a program started by the command runner gets: in the server, whose programs are its
// converters, what converting needs and none of the desktop's sound servers, displays, buses or the user's
// configuration, since they write a file and never play, show, fetch or start anything; elsewhere the
// caller's own. The OSS emulation preloaded into the server, and the server's marker of it, are never
// passed on.
#include "runner/runner_environment.h"

#include <cstring>

#include "output/emulation_names.h"
#include "sound_protocol.h"

extern char** environ;

bool runnerConvertersOnly = false;

const char* const runnerFixedEnvironment[] = {
    "PATH=/nonexistent", "HOME=/dev/null", "PULSE_SERVER=unix:/nonexistent", "SDL_AUDIODRIVER=dummy", nullptr,
};

namespace {

bool runnerIsPreload(const char* entry) {
    return strncmp(entry, "LD_PRELOAD=", 11) == 0;
}

bool runnerNamed(const char* entry, const char* name) {
    size_t n = strlen(name);
    return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

// The server's entries passed on as they are: the language of the converters' messages, where they may put
// temporary files, and where the dynamic loader finds the user's libraries.
bool runnerIsPassed(const char* entry) {
    if (!runnerConvertersOnly)
        return !runnerIsPreload(entry) && !runnerNamed(entry, SOUND_ENV_EMULATION);
    return runnerNamed(entry, "LANG") || runnerNamed(entry, "LANGUAGE") || strncmp(entry, "LC_", 3) == 0 ||
           runnerNamed(entry, "TMPDIR") || runnerNamed(entry, "LD_LIBRARY_PATH");
}

size_t runnerFixedCount() {
    size_t n = 0;
    if (!runnerConvertersOnly)
        return 0;
    while (runnerFixedEnvironment[n] != nullptr)
        n++;
    return n;
}

}  // namespace

void runnerEnvironmentSize(size_t* entries, size_t* preloadBytes) {
    *entries = runnerFixedCount();
    *preloadBytes = 0;
    for (char** entry = environ; *entry != nullptr; entry++) {
        ++*entries;
        if (runnerIsPreload(*entry))
            *preloadBytes += strlen(*entry) + 1;
    }
}

char** runnerBuildEnvironment(char** envp, char* preload) {
    size_t n = 0;
    for (size_t i = 0; i < runnerFixedCount(); i++)
        envp[n++] = const_cast<char*>(runnerFixedEnvironment[i]);
    for (char** entry = environ; *entry != nullptr; entry++) {
        if (runnerIsPassed(*entry)) {
            envp[n++] = *entry;
            continue;
        }
        if (!runnerIsPreload(*entry))
            continue;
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
