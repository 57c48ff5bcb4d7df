// Starting the live way's converters on a thread of their own, at normal priority: starting a program
// suspends the caller until the program is running, and a child at normal priority may wait for a processor
// for several milliseconds on a busy machine; the rendering loop never waits for that. The same thread
// closes the converted files the loop lets go (see liveSpawnerClose).
#pragma once
#include <sys/types.h>

#include "runner/command_runner.h"

// Creates the thread and its two pipes, once; false when it cannot be made (the caller then starts its
// programs itself).
bool liveSpawnerReady();

// Asks for the program of line to be started; line must stay as it is until the result for token is
// taken. False when the request cannot be passed on.
bool liveSpawnerAsk(int token, const char* line);

// Closes fd on the thread, after the starts asked before it; here when the thread cannot take it. The last
// close of a removed file frees its blocks, and where the file system passes each freed range on to the disk
// at once (mounted with "discard"), it waits for the disk: 155 ms seen on a busy machine, a whole device
// queue lost had the loop waited.
void liveSpawnerClose(int fd);

// The next start that has happened, in the order asked: the token, the pid (-1 when no child could be made),
// how the start went and its errno. False while none is there; with wait, waits up to waitMs for one.
struct LiveSpawned {
    int token;
    pid_t pid;
    RunnerStart start;
    int error;
};
bool liveSpawnerTake(LiveSpawned* spawned, int waitMs);
