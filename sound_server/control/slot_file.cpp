// The converter's output file of one "REGS": created anew, locked from its creation until it has been
// opened, and checked to be the file that was opened. A server waits for the lock of a file before it
// removes it; another user's file that cannot be removed sends the conversion to this user's own directory.
#include "control/slot_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/own_place.h"
#include "sound_protocol.h"

namespace {

enum SlotFileOutcome { kSlotFileHeld, kSlotFileForeign, kSlotFileFailed };

// Each round either creates the file or removes what stood in its way; only others taking the same path at
// the same moment make another round necessary.
constexpr int kSlotFileRounds = 100;

bool slotFileNames(const char* path, int fd) {
    struct stat atPath, held;
    return lstat(path, &atPath) == 0 && fstat(fd, &held) == 0 && atPath.st_dev == held.st_dev &&
           atPath.st_ino == held.st_ino;
}

void slotFileLock(int fd) {
    // Without locks on the file system the file is simply not held, as before there were locks.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Waits until no other server holds the file at path, then removes it if the path still names it.
// Returns 0 when the path may be tried again, -1 when the file stays.
int slotFileRemoveHeld(const char* path) {
    int other = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return 0;
        // One that this server may not even read is removed without waiting, as any other thing in the way.
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    }
    slotFileLock(other);
    // Removed under the lock: whoever waits behind it finds the path free or names a new file.
    int result = !slotFileNames(path, other) || unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    close(other);
    return result;
}

// Creates and holds a file at path; errno tells why when it fails.
SlotFileOutcome slotFileTake(const char* path, int* held) {
    uid_t self = geteuid();
    for (int round = 0; round < kSlotFileRounds; round++) {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            slotFileLock(fd);
            // Another server may have removed it between the creation and the lock.
            if (slotFileNames(path, fd)) {
                *held = fd;
                return kSlotFileHeld;
            }
            close(fd);
            continue;
        }
        if (errno != EEXIST)
            return kSlotFileFailed;
        struct stat st;
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return kSlotFileFailed;
        }
        // A file this server may remove may be another server's conversion in progress.
        if (S_ISREG(st.st_mode) && (st.st_uid == self || self == 0)) {
            if (slotFileRemoveHeld(path) == 0)
                continue;
        } else if (unlink(path) == 0 || errno == ENOENT) {
            // A link is removed, never followed; its target stays as it was.
            continue;
        } else if (st.st_uid != self) {
            // Another user's, in a directory where only its owner may remove it: never opened or read.
            return kSlotFileForeign;
        }
        errno = EEXIST;
        return kSlotFileFailed;
    }
    errno = EEXIST;
    return kSlotFileFailed;
}

bool slotFileSetPath(SlotFile* file, const char* dir, const char* path) {
    const char* base = strrchr(path, '/');
    int n = snprintf(file->path, sizeof file->path, "%s/%s", dir, base ? base + 1 : path);
    return n >= 0 && static_cast<size_t>(n) < sizeof file->path;
}

}  // namespace

int slotFileCreate(SlotFile* file, const char* path) {
    file->fd = -1;
    int n = snprintf(file->path, sizeof file->path, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file->path) {
        printf("SoundServer:cannot create the converter's output file %s: %s\n", path,
               strerror(ENAMETOOLONG));
        return -1;
    }
    int fd = -1;
    SlotFileOutcome took = slotFileTake(path, &fd);
    if (took == kSlotFileForeign) {
        char dir[kSlotFilePathSize];
        if (ownPlaceDirectory(dir, sizeof dir) < 0 || !slotFileSetPath(file, dir, path))
            return -1;
        ownPlaceAnnounce(path, dir);
        took = slotFileTake(file->path, &fd);
        if (took == kSlotFileForeign)
            errno = EEXIST;
    }
    if (took != kSlotFileHeld) {
        printf("SoundServer:cannot create the converter's output file %s: %s\n", file->path, strerror(errno));
        return -1;
    }
    file->fd = fd;
    return 0;
}

bool slotFileIsOpened(const SlotFile* file, FILE* stream, const char* name) {
    struct stat opened, held;
    if (file->fd >= 0 && fstat(fileno(stream), &opened) == 0 && fstat(file->fd, &held) == 0 &&
        opened.st_dev == held.st_dev && opened.st_ino == held.st_ino)
        return true;
    printf(SOUND_PREFIX_SERVER
           "the converter's output file %s was replaced before it was read" SOUND_SAYS_NOTHING_REGISTERED
           "\n\t %s\n",
           file->path, name);
    return false;
}

void slotFileRelease(SlotFile* file) {
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}
