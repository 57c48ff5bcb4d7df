// This user's own directory for converted files: made afresh for the run under a random name, which nobody
// else can take first, block or enter, with its mode set whatever the umask; it goes again at the end of
// the run when nothing is left in it.
#include "control/own_place.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Empty until the first conversion that needs it.
static char ownPlace[kOwnPlaceSize];
static bool ownPlaceAnnounced = false;
// The directory made in /tmp, removed at the end when nothing is left in it.
static char ownPlaceMade[kOwnPlaceSize];
static bool ownPlaceCleanupSet = false;

namespace {

void ownPlaceRemoveMade() {
    if (ownPlaceMade[0] != '\0')
        rmdir(ownPlaceMade);
}

// Sets the mode of the directory at dir, which must be this user's own; false with errno otherwise.
bool ownPlaceSetMode(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    if (!own)
        errno = EPERM;
    bool set = own && fchmod(fd, 0700) == 0;
    close(fd);
    return set;
}

// Makes "/tmp/sound-UID-XXXXXX"; false after printing why.
bool ownPlaceInTmp() {
    char made[kOwnPlaceSize];
    snprintf(made, sizeof made, "/tmp/sound-%u-XXXXXX", static_cast<unsigned>(geteuid()));
    if (mkdtemp(made) == nullptr) {
        printf("SoundServer:cannot make a directory %s for this user's converted files: %s\n", made,
               strerror(errno));
        return false;
    }
    // mkdtemp's 0700 is narrowed by the umask (0277 leaves 0500, where no file can be made).
    if (!ownPlaceSetMode(made)) {
        printf("SoundServer:cannot set the mode of %s for this user's converted files: %s\n", made,
               strerror(errno));
        rmdir(made);
        return false;
    }
    memcpy(ownPlace, made, sizeof made);
    memcpy(ownPlaceMade, made, sizeof made);
    if (!ownPlaceCleanupSet)
        ownPlaceCleanupSet = atexit(ownPlaceRemoveMade) == 0;
    return true;
}

}  // namespace

int ownPlaceDirectory(char* dir, size_t size) {
    if (ownPlace[0] == '\0' && !ownPlaceInTmp())
        return -1;
    int n = snprintf(dir, size, "%s", ownPlace);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    // Nobody else can rename or remove it; it is still looked at before each use.
    uid_t self = geteuid();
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

void ownPlaceReset() {
    ownPlace[0] = '\0';
    ownPlaceMade[0] = '\0';
    ownPlaceAnnounced = false;
}
