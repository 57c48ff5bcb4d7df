// The signals that end a sound_play run (Ctrl-C, SIGTERM, a closed terminal): caught at every stage, so
// that the run ends with "QUIT" and the player's own clean-up, never half way.
#pragma once
#include <csignal>

// Catches SIGINT, SIGTERM and SIGHUP from now on; each only marks the run as stopped.
void signals_catch();
// The signal that stopped the run, 0 while none came.
int signals_stopped();
// The same as a flag for the client library's waits (client_set_stop): non-zero once a signal came.
const volatile sig_atomic_t* signals_flag();
// "SIGINT", "SIGTERM" or "SIGHUP".
const char* signals_name(int signal);
// The exit status of a run a signal stopped: 128 and the signal's number, as a shell reports it.
int signals_status(int signal);
// Programs started between these two calls inherit the ending signals blocked, so that only the player
// sees them and ends those programs itself; a signal that comes meanwhile waits for signals_release.
void signals_hold(sigset_t* saved);
void signals_release(const sigset_t* saved);
