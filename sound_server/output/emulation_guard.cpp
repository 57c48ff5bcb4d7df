// A bound on the device's opening under an OSS emulation, kept by the real-time timer: its signal starts the
// program anew (execve, which a signal handler may call), whichever thread of the emulation's it reaches.
#include "output/emulation_guard.h"

#include <csignal>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

// What the handler starts: prepared before, as a signal handler may not allocate.
const char* guardSelf = nullptr;
char* const* guardArguments = nullptr;
char* const* guardEnvironment = nullptr;
struct sigaction guardFormerAction;
sigset_t guardFormerMask;

void guardStalled(int) {
    // The handler may run on one of the emulation's threads: the program starts with the server's own mask.
    sigprocmask(SIG_SETMASK, &guardFormerMask, nullptr);
    execve(guardSelf, guardArguments, guardEnvironment);
    _exit(1);
}

}  // namespace

void guardArm(const char* self, char* const* argv, char* const* env) {
    guardSelf = self;
    guardArguments = argv;
    guardEnvironment = env;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = guardStalled;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &guardFormerAction);
    // A client may have started the server with the signal blocked; the emulation's threads, made during
    // the open, take this thread's mask.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, &guardFormerMask);
    itimerval bound = {{0, 0}, {kEmulationOpenBoundMs / 1000, kEmulationOpenBoundMs % 1000 * 1000}};
    setitimer(ITIMER_REAL, &bound, nullptr);
}

void guardDisarm() {
    itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &guardFormerAction, nullptr);
    sigprocmask(SIG_SETMASK, &guardFormerMask, nullptr);
}
