// The converter's output file of one "REGS": created anew, locked from its creation until it has been
// opened, and checked to be the file that was opened. A server waits for the lock of a file before it
// removes it, but only so long; another user's file, and one whose holder does not let it go, send the
// conversion to this user's own directory.
#include "control/slot_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "control/own_place.h"
#include "sound_protocol.h"

namespace {

enum SlotFileOutcome { kSlotFileHeld, kSlotFileForeign, kSlotFileBusy, kSlotFileFailed };

// Each round either creates the file or removes what stood in its way; only others taking the same path at
// the same moment make another round necessary.
constexpr int kSlotFileRounds = 100;
// A held file is waited for while its holder keeps writing to it (another server's conversion in progress),
// up to kSlotFileWaitMs in all, and given up once it has not grown for kSlotFileQuietMs: a converter that
// hangs, or any program that merely holds the lock, keeps no server from answering. On a loaded machine a
// converter may take more than a second to start and write its first bytes.
constexpr long long kSlotFileQuietMs = 3000;
constexpr long long kSlotFileWaitMs = 10000;
// The pause between rounds while the other slots are served: well inside a block.
constexpr useconds_t kSlotFileServingPauseUs = 5000;

long long slotFileNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

bool slotFileNames(const char* path, int fd) {
    struct stat atPath, held;
    return lstat(path, &atPath) == 0 && fstat(fd, &held) == 0 && atPath.st_dev == held.st_dev &&
           atPath.st_ino == held.st_ino;
}

// False when another holds the lock beyond the bound.
bool slotFileLock(int fd) {
    long long start = slotFileNowMs(), grew = start;
    off_t size = -1;
    useconds_t pause = 1000;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // Without locks on the file system the file is simply not held, as before there were locks.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;
        long long now = slotFileNowMs();
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size != size) {
            size = st.st_size;
            grew = now;
        }
        if (now - grew >= kSlotFileQuietMs || now - start >= kSlotFileWaitMs)
            return false;
        if (slotFileWhileWaiting != nullptr)
            slotFileWhileWaiting();
        usleep(slotFileWhileWaiting != nullptr && pause > kSlotFileServingPauseUs ? kSlotFileServingPauseUs
                                                                                  : pause);
        if (pause < 50000)
            pause *= 2;
    }
}

enum SlotFileRemoval { kSlotFileRemoved, kSlotFileStays, kSlotFileStillHeld };

// Waits until no other server holds the file at path, then removes it if the path still names it.
SlotFileRemoval slotFileRemoveHeld(const char* path) {
    int other = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return kSlotFileRemoved;
        // One that this server may not even read is removed without waiting, as any other thing in the way.
        return unlink(path) == 0 || errno == ENOENT ? kSlotFileRemoved : kSlotFileStays;
    }
    if (!slotFileLock(other)) {
        close(other);
        return kSlotFileStillHeld;
    }
    // Removed under the lock: whoever waits behind it finds the path free or names a new file.
    bool removed = !slotFileNames(path, other) || unlink(path) == 0 || errno == ENOENT;
    close(other);
    return removed ? kSlotFileRemoved : kSlotFileStays;
}

// Creates and holds a file at path; errno tells why when it fails.
SlotFileOutcome slotFileTake(const char* path, int* held) {
    uid_t self = geteuid();
    for (int round = 0; round < kSlotFileRounds; round++) {
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The converter opens the file by its path for writing: a umask such as 0277 must not leave it
            // read-only for the user.
            fchmod(fd, 0600);
            bool locked = slotFileLock(fd);
            // Another server may have removed it between the creation and the lock.
            if (locked && slotFileNames(path, fd)) {
                *held = fd;
                return kSlotFileHeld;
            }
            close(fd);
            if (!locked)
                return kSlotFileBusy;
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
        // Another user's is never removed, opened or read, also by root, who could: whoever holds it then
        // has no hold on this server.
        if (st.st_uid != self && self == 0)
            return kSlotFileForeign;
        // A file of this user's may be another server's conversion in progress.
        if (S_ISREG(st.st_mode) && st.st_uid == self) {
            SlotFileRemoval removal = slotFileRemoveHeld(path);
            if (removal == kSlotFileRemoved)
                continue;
            if (removal == kSlotFileStillHeld)
                return kSlotFileBusy;
        } else if (unlink(path) == 0 || errno == ENOENT) {
            // A link is removed, never followed; its target stays as it was.
            continue;
        } else if (st.st_uid != self) {
            // Another user's, in a directory where only its owner may remove it.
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

void (*slotFileWhileWaiting)() = nullptr;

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
    if (took == kSlotFileForeign || took == kSlotFileBusy) {
        char dir[kSlotFilePathSize];
        if (ownPlaceDirectory(dir, sizeof dir) < 0 || !slotFileSetPath(file, dir, path))
            return -1;
        if (took == kSlotFileForeign)
            ownPlaceAnnounce(path, dir);
        else
            printf(
                "SoundServer:%s is held by another program that does not let it go; this conversion goes "
                "into %s instead\n",
                path, dir);
        took = slotFileTake(file->path, &fd);
        if (took == kSlotFileForeign)
            errno = EEXIST;
    }
    if (took == kSlotFileBusy) {
        printf("SoundServer:cannot create the converter's output file %s: another program holds it\n",
               file->path);
        return -1;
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

void slotFileDrop(SlotFile* file) {
    if (file->fd >= 0 && slotFileNames(file->path, file->fd))
        unlink(file->path);
    slotFileRelease(file);
}

void slotFileRemoveLeftover(const char* path) {
    struct stat at;
    if (lstat(path, &at) != 0 || !S_ISREG(at.st_mode) || at.st_uid != geteuid())
        return;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    // Removed under the lock, so a server that creates the file anew meanwhile keeps it.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && slotFileNames(path, fd))
        unlink(path);
    close(fd);
}
