// While sound_play waits inside a client library call for a conversion, an ending signal still has to end
// the wait: a thread beside the call ends the server's converter, so that the server answers at once.
#pragma once
#include <atomic>
#include <pthread.h>
#include <sys/types.h>

struct PlayWatch {
    pthread_t thread;
    pid_t serverPid;
    std::atomic<int> done;  // set by the waiting thread when its call returned
    int running;            // 1 while the thread runs
};

// Starts watching for an ending signal while the server with this pid converts.
void watch_begin(PlayWatch* watch, pid_t serverPid);
// Stops the watching thread and waits for it.
void watch_end(PlayWatch* watch);
