// The converter's output file of one "REGS", held by this server from its creation until it has been
// opened, so that servers converting side by side never remove, write or read each other's file.
#pragma once
#include <cstddef>
#include <cstdio>

// "/tmp/sound-4294967295-XXXXXX/sound127-first.wav" and its NUL fit.
constexpr int kSlotFilePathSize = 64;

struct SlotFile {
    int fd;  // the created file, under an exclusive lock; -1 when none is held
    char path[kSlotFilePathSize];
};

// Called on every round of a wait for a file that another program holds, when set: a server's other slots
// play on meanwhile, as while its converter runs.
extern void (*slotFileWhileWaiting)();

// Creates an empty file of mode 0600 at path for this server alone and holds it. What lies there first is
// removed (a link, never followed); a file of this user's that another server holds is waited for first,
// while that server's conversion goes on. When the path belongs to another user (for root too), or its
// holder does not let it go, the file is made under the same name in this user's own directory instead,
// with a line that says why. Returns 0 with file->path naming the file, or -1 after printing why.
int slotFileCreate(SlotFile* file, const char* path);

// True when stream reads the very file that was created, even if its path names another one by now.
// Otherwise prints that the file was replaced, with name (the client's file).
bool slotFileIsOpened(const SlotFile* file, FILE* stream, const char* name);

// Lets the next server take the path; the file itself stays for whoever opened it.
void slotFileRelease(SlotFile* file);

// Removes the file if its path still names it, and lets it go: a conversion that is not to be read.
void slotFileDrop(SlotFile* file);

// Removes what a conversion killed with its server left at path: a regular file of this user's that no
// server holds. Anything else there (another user's, a link, a file being written) is left alone.
void slotFileRemoveLeftover(const char* path);
