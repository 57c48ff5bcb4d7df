// sound_play's ending signals: one flag that every wait of the player looks at.
#include "player_signals.h"

#include <cstring>

namespace {

const int signalsEnding[] = {SIGINT, SIGTERM, SIGHUP};

// The first ending signal; the client library's waits look at it too.
volatile sig_atomic_t signalsCaught = 0;

void signals_on_signal(int signal) {
    // The handler is installed with every ending signal blocked while it runs, so the first one stays.
    if (signalsCaught == 0)
        signalsCaught = signal;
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
    signals_ending_set(&action.sa_mask);
    // No SA_RESTART: a wait in a system call returns at the signal and looks at the flag.
    for (int signal : signalsEnding)
        sigaction(signal, &action, nullptr);
}

int signals_stopped() {
    return signalsCaught;
}

const volatile sig_atomic_t* signals_flag() {
    return &signalsCaught;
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
