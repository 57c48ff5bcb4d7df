// The client's record, its failures, time, and what became of the server process.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <time.h>

#include "client_internal.h"

void client_init(SoundClient* client) {
    client->key = 0;
    client->commandQueue = -1;
    client->replyQueue = -1;
    client->serverPid = 0;
    client->exitStatus = -1;
    client->statusKnown = 0;
    client->sendTimeoutMs = 5000;
    client->error[0] = '\0';
    client->outputFd = -1;
    client->teeFd = -1;
    client->outputTaken = 0;
    client->outputCopied = 0;
    client->linkDir[0] = '\0';
    client->linkCount = 0;
    for (SoundClientSlot& slot : client->slots)
        slot = SoundClientSlot{0.0f, 0.5f, 0, 0};
    pthread_mutex_init(&client->lock, nullptr);
    client->clock = nullptr;
    pthread_mutex_init(&client->stateLock, nullptr);
    pthread_mutex_init(&client->outputLock, nullptr);
    client->stop = nullptr;
    client->registering = 0;
    client->ticketsIssued = 0;
    client->registeringSent = 0;
    client->repliesOwed = 0;
    client->convertingSlot = -1;
    client->live = 0;
    client->liveRate = 0;
    for (int i = 0; i < SOUND_SLOT_COUNT; i++) {
        client->waitingCount[i] = 0;
        for (SoundClientRegistration*& entry : client->waiting[i])
            entry = nullptr;
    }
    client_playing_init(client);
}

void client_set_stop(SoundClient* client, const volatile sig_atomic_t* stop) {
    client->stop = stop;
}

bool client_stop_requested(const SoundClient* client) {
    return client->stop && *client->stop != 0;
}

void client_fail(SoundClient* client, const char* format, ...) {
    // The level calls take no client when their caller wants no message.
    if (!client)
        return;
    // Formatted aside first: the arguments may be a copy of the error itself.
    char text[sizeof client->error];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pthread_mutex_lock(&client->stateLock);
    memcpy(client->error, text, sizeof text);
    pthread_mutex_unlock(&client->stateLock);
}

void client_error_copy(SoundClient* client, char* text, size_t size) {
    pthread_mutex_lock(&client->stateLock);
    snprintf(text, size, "%s", client->error);
    pthread_mutex_unlock(&client->stateLock);
}

long long client_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void client_sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

namespace {

bool client_server_gone_locked(SoundClient* client) {
    if (client->serverPid <= 0)
        return true;
    int status;
    pid_t r;
    do {
        r = waitpid(client->serverPid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == client->serverPid) {
        client->exitStatus = status;
        client->statusKnown = 1;
        client->serverPid = 0;
        return true;
    }
    // With SIGCHLD ignored the kernel reaps the child itself, and a handler elsewhere in the program may
    // have reaped it: either way it is no longer there to wait for, and its status is lost.
    if (r < 0 && errno == ECHILD) {
        client->exitStatus = 0;
        client->statusKnown = 0;
        client->serverPid = 0;
        return true;
    }
    return false;
}

}  // namespace

// Reaped under the lock: two threads that both waited for the server would otherwise each see the other's
// reaping as a server whose status was lost.
bool client_server_gone(SoundClient* client) {
    pthread_mutex_lock(&client->stateLock);
    bool gone = client_server_gone_locked(client);
    pthread_mutex_unlock(&client->stateLock);
    return gone;
}

bool client_server_ended(SoundClient* client) {
    pthread_mutex_lock(&client->stateLock);
    bool started = client->serverPid > 0 || client->exitStatus != -1;
    bool ended = started && client_server_gone_locked(client);
    pthread_mutex_unlock(&client->stateLock);
    return ended;
}

void client_describe_exit(SoundClient* client, const char* what) {
    pthread_mutex_lock(&client->stateLock);
    int s = client->exitStatus;
    int known = client->statusKnown;
    pthread_mutex_unlock(&client->stateLock);
    if (!known)
        client_fail(client,
                    "%s: the server has ended (its exit status is unknown: SIGCHLD is ignored or it was "
                    "reaped elsewhere)",
                    what);
    else if (WIFEXITED(s))
        client_fail(client, "%s: the server ended with status %d", what, WEXITSTATUS(s));
    else if (WIFSIGNALED(s))
        client_fail(client, "%s: the server was killed by signal %d", what, WTERMSIG(s));
    else
        client_fail(client, "%s: the server is not running", what);
}

void client_describe_deadline(SoundClient* client, const char* what, int timeoutMs) {
    if (client_server_stopped(client))
        client_fail(client, "%s within %d ms: the server is stopped", what, timeoutMs);
    else
        client_fail(client, "%s within %d ms", what, timeoutMs);
}
