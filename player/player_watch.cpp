// The thread that ends a server's converter when an ending signal comes during a registration.
#include "player_watch.h"

#include <csignal>
#include <ctime>

#include "player_signals.h"
#include "player_tools.h"

namespace {

void* watch_loop(void* argument) {
    PlayWatch* watch = static_cast<PlayWatch*>(argument);
    const timespec pause = {0, 20 * 1000 * 1000};
    while (!watch->done) {
        // The converter may not have been started yet when the signal came: it is looked for again.
        if (signals_stopped())
            tools_end_children(watch->serverPid);
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

}  // namespace

void watch_begin(PlayWatch* watch, pid_t serverPid) {
    watch->serverPid = serverPid;
    watch->done = 0;
    // The signals stay with the waiting thread, whose waits they are to end.
    sigset_t saved;
    signals_hold(&saved);
    watch->running = pthread_create(&watch->thread, nullptr, watch_loop, watch) == 0;
    signals_release(&saved);
}

void watch_end(PlayWatch* watch) {
    watch->done = 1;
    if (watch->running)
        pthread_join(watch->thread, nullptr);
    watch->running = 0;
}
