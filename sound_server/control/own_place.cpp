// This user's own directory for converted files: made when missing, used only when nobody else can enter it.
#include "control/own_place.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static bool ownPlaceAnnounced = false;

int ownPlaceDirectory(char* dir, size_t size) {
    uid_t self = geteuid();
    int n = snprintf(dir, size, "/tmp/sound-%u", static_cast<unsigned>(self));
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        printf("SoundServer:cannot make %s for this user's converted files: %s\n", dir, strerror(errno));
        return -1;
    }
    // In the world-writable /tmp the name may have been taken first by someone else.
    struct stat st;
    const char* problem = nullptr;
    if (lstat(dir, &st) != 0)
        problem = strerror(errno);
    else if (S_ISLNK(st.st_mode))
        problem = "it is a link";
    else if (!S_ISDIR(st.st_mode))
        problem = "it is not a directory";
    else if (st.st_uid != self)
        problem = "it belongs to another user";
    else if ((st.st_mode & 07777) != 0700)
        problem = "its mode is not 0700";
    if (problem) {
        printf("SoundServer:%s cannot hold this user's converted files: %s\n", dir, problem);
        return -1;
    }
    return 0;
}

void ownPlaceAnnounce(const char* taken, const char* dir) {
    if (ownPlaceAnnounced)
        return;
    ownPlaceAnnounced = true;
    printf(
        "SoundServer:%s belongs to another user and is left alone; this user's converted files go into %s "
        "instead\n",
        taken, dir);
}
