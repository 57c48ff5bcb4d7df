// This user's own directory for converted files, for when another user's file holds the fixed path.
#pragma once
#include <cstddef>

// "/tmp/sound-4294967295-XXXXXX" and its NUL.
constexpr int kOwnPlaceSize = 32;

// Fills dir with this run's own directory, "/tmp/sound-UID-XXXXXX" (UID: the effective user id, XXXXXX
// chosen at random by mkdtemp), made with mode 0700 whatever the umask at its first use in the run and
// removed when the process exits if nothing is left in it. Each use checks that only this user can enter it
// (a directory, not a link, owned by the user, mode 0700). Returns 0, or -1 after printing why it cannot be
// made or used.
int ownPlaceDirectory(char* dir, size_t size);

// Says once per run that the files of another user are in the way and where this user's go instead.
void ownPlaceAnnounce(const char* taken, const char* dir);

// Start-up state: no directory made yet, nothing said.
void ownPlaceReset();
