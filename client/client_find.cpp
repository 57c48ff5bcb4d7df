// Finding sound_server for a program: the one the environment names, beside it (installed or in a build
// tree), where it was to be installed, or along PATH.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "client_internal.h"
#include "client_system.h"

#ifndef CLIENT_INSTALLED_SERVER
#define CLIENT_INSTALLED_SERVER "/usr/local/bin/sound_server"
#endif

namespace {

bool client_runnable(const char* candidate) {
    struct stat info;
    return stat(candidate, &info) == 0 && S_ISREG(info.st_mode) && access(candidate, X_OK) == 0;
}

int client_found(const char* candidate, char* path, size_t size) {
    char resolved[PATH_MAX];
    const char* result = realpath(candidate, resolved) ? resolved : candidate;
    if (strlen(result) >= size)
        return -1;
    snprintf(path, size, "%s", result);
    return 0;
}

}  // namespace

int client_find_server(char* path, size_t size) {
    // Named, it is the one: falling back to another server would hide the slip.
    const char* named = getenv(SOUND_ENV_SERVER);
    if (named && named[0])
        return client_runnable(named) ? client_found(named, path, size) : -1;
    char self[PATH_MAX];
    if (client_program_dir(self, sizeof self) == 0) {
        // Installed programs share bin/; in a build tree each program has its own folder.
        const char* const besides[] = {"sound_server", "../sound_server/sound_server"};
        for (const char* beside : besides) {
            char candidate[PATH_MAX * 2];
            snprintf(candidate, sizeof candidate, "%s%s", self, beside);
            if (client_runnable(candidate))
                return client_found(candidate, path, size);
        }
    }
    if (client_runnable(CLIENT_INSTALLED_SERVER))
        return client_found(CLIENT_INSTALLED_SERVER, path, size);
    const char* search = getenv("PATH");
    while (search && *search) {
        size_t len = strcspn(search, ":");
        // An empty entry is the current folder, as for the shell.
        char candidate[PATH_MAX * 2];
        if (len == 0)
            snprintf(candidate, sizeof candidate, "./sound_server");
        else
            snprintf(candidate, sizeof candidate, "%.*s/sound_server", static_cast<int>(len), search);
        if (client_runnable(candidate))
            return client_found(candidate, path, size);
        search += len;
        if (*search == ':')
            search++;
    }
    return -1;
}
