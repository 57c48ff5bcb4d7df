// File names a "REGS" cannot carry (a blank or control byte ends the name, and the command holds 256 bytes)
// travel as links with plain names in a private folder of the client.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "client_names.h"
#include "client_system.h"

bool client_name_travels(const char* name, size_t room) {
    size_t n = strlen(name);
    if (n == 0 || n > room)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x01 && c <= 0x20)
            return false;
    }
    return true;
}

namespace {

// The folder under TMPDIR, or under /tmp when TMPDIR's path could not travel itself.
int client_links_folder(SoundClient* client) {
    if (client->linkDir[0])
        return 0;
    const char* bases[] = {getenv("TMPDIR"), "/tmp"};
    for (const char* base : bases) {
        if (!base || base[0] != '/')
            continue;
        char dir[sizeof client->linkDir];
        if (snprintf(dir, sizeof dir, "%s/sound_client.XXXXXX", base) >= static_cast<int>(sizeof dir) ||
            !client_name_travels(dir, 96))
            continue;
        if (mkdtemp(dir)) {
            memcpy(client->linkDir, dir, sizeof dir);
            return 0;
        }
    }
    client_fail(client, "cannot make a folder for links to file names: %s", strerror(errno));
    return -1;
}

}  // namespace

int client_name_link(SoundClient* client, const char* name, int slot, char* sent, size_t size) {
    char target[PATH_MAX];
    if (!realpath(name, target)) {
        client_fail(client, "cannot resolve %s: %s", name, strerror(errno));
        return -1;
    }
    if (client_links_folder(client) < 0)
        return -1;
    // The converter goes by the extension.
    const char* dot = strrchr(name, '.');
    const char* slash = strrchr(name, '/');
    char extension[16] = "";
    if (dot && (!slash || dot > slash) && strlen(dot) < sizeof extension && client_name_travels(dot, 15))
        snprintf(extension, sizeof extension, "%s", dot);
    snprintf(sent, size, "%s/sound%d-%u%s", client->linkDir, slot, client->linkCount++, extension);
    if (symlink(target, sent) != 0) {
        client_fail(client, "cannot link %s as %s: %s", name, sent, strerror(errno));
        return -1;
    }
    return 0;
}

void client_links_remove(SoundClient* client) {
    if (!client->linkDir[0])
        return;
    client_remove_folder(client->linkDir);
    client->linkDir[0] = '\0';
}
