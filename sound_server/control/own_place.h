// This user's own directory for converted files, for when another user's file holds the fixed path.
#pragma once
#include <cstddef>

// Fills dir with "/tmp/sound-UID" (UID: the effective user id), making it when it is missing, and checks
// that only this user can enter it: a directory, not a link, owned by the user, mode 0700. Returns 0, or -1
// after printing why it cannot be used.
int ownPlaceDirectory(char* dir, size_t size);

// Says once per run that the files of another user are in the way and where this user's go instead.
void ownPlaceAnnounce(const char* taken, const char* dir);
