// sound_play's ending signals: one flag that every wait of the player looks at.
#include "player_signals.h"

#include <atomic>
#include <cstring>

namespace {

const int signalsEnding[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the watching thread too; a lock-free atomic is safe in a signal handler.
std::atomic<int> signalsCaught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal flag must be lock-free");

void signals_on_signal(int signal) {
    int none = 0;
    signalsCaught.compare_exchange_strong(none, signal);
}

void signals_ending_set(sigset_t* set) {
    sigemptyset(set);
    for (int signal : signalsEnding)
        sigaddset(set, signal);
}

}  // namespace

void signals_catch() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = signals_on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in a system call returns at the signal and looks at the flag.
    for (int signal : signalsEnding)
        sigaction(signal, &action, nullptr);
}

int signals_stopped() {
    return signalsCaught;
}

const char* signals_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
    }
    return "a signal";
}

int signals_status(int signal) {
    return 128 + signal;
}

void signals_hold(sigset_t* saved) {
    sigset_t ending;
    signals_ending_set(&ending);
    sigprocmask(SIG_BLOCK, &ending, saved);
}

void signals_release(const sigset_t* saved) {
    sigprocmask(SIG_SETMASK, saved, nullptr);
}
