// The live way's converter starts: the loop writes a request into a pipe, the thread starts the program
// through the command runner and writes the result into another, which the loop reads without waiting.
// Requests and results are smaller than PIPE_BUF, so each is written and read whole.
#include "control/live_spawner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A start (token >= 0, line) or a close (token kLiveClose, fd).
constexpr int kLiveClose = -1;
struct LiveRequest {
    int token;
    int fd;
    const char* line;
};

int requests[2] = {-1, -1};  // the loop writes, the thread reads
int results[2] = {-1, -1};   // the thread writes, the loop reads
bool ready = false, tried = false;
// The loop's signal mask, which the programs started get as they would from the loop itself.
sigset_t loopMask;

// Out of a real-time policy or a raised priority the loop may have passed on: the thread's children then
// start at the normal one.
void liveSpawnerLower() {
    sched_param normal{};
    int policy = sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        sched_setscheduler(0, SCHED_OTHER, &normal);
    if (getpriority(PRIO_PROCESS, 0) < 0)
        setpriority(PRIO_PROCESS, 0, 0);
}

void* liveSpawnerRun(void*) {
    liveSpawnerLower();
    pthread_sigmask(SIG_SETMASK, &loopMask, nullptr);
    for (;;) {
        LiveRequest request;
        ssize_t got = read(requests[0], &request, sizeof request);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof request))
            return nullptr;
        if (request.token == kLiveClose) {
            close(request.fd);
            continue;
        }
        LiveSpawned spawned;
        memset(&spawned, 0, sizeof spawned);
        spawned.token = request.token;
        spawned.pid = runnerStart(request.line);
        spawned.start = runnerLastStart;
        spawned.error = spawned.pid < 0 ? errno : runnerLastStartError;
        if (spawned.pid < 0 && spawned.start == kRunnerStarted)
            spawned.start = kRunnerNoChild;
        while (write(results[1], &spawned, sizeof spawned) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

bool liveSpawnerReady() {
    if (tried)
        return ready;
    tried = true;
    if (pipe2(requests, O_CLOEXEC) != 0)
        return false;
    if (pipe2(results, O_CLOEXEC) != 0 || fcntl(requests[1], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(results[0], F_SETFL, O_NONBLOCK) != 0) {
        close(requests[0]);
        close(requests[1]);
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &loopMask);
    pthread_t thread;
    ready = pthread_create(&thread, &attributes, liveSpawnerRun, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &loopMask, nullptr);
    pthread_attr_destroy(&attributes);
    return ready;
}

namespace {

bool liveSpawnerSend(int token, int fd, const char* line) {
    // The padding between the fields goes through the pipe too: it must hold something defined.
    LiveRequest request;
    memset(&request, 0, sizeof request);
    request.token = token;
    request.fd = fd;
    request.line = line;
    for (;;) {
        if (write(requests[1], &request, sizeof request) == static_cast<ssize_t>(sizeof request))
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

bool liveSpawnerAsk(int token, const char* line) {
    return liveSpawnerSend(token, -1, line);
}

void liveSpawnerClose(int fd) {
    if (fd < 0)
        return;
    if (!liveSpawnerReady() || !liveSpawnerSend(kLiveClose, fd, nullptr))
        close(fd);
}

bool liveSpawnerTake(LiveSpawned* spawned, int waitMs) {
    if (!ready)
        return false;
    if (waitMs > 0) {
        pollfd readable = {results[0], POLLIN, 0};
        poll(&readable, 1, waitMs);
    }
    return read(results[0], spawned, sizeof *spawned) == static_cast<ssize_t>(sizeof *spawned);
}
