// Client side of the sound server's queue protocol.
#include "sound_client.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Runs the client end of a System V message queue protocol: it makes a pair of queues, starts the
// server as a child process that learns the key from its argument 0, and exchanges commands and
// replies with it. The usual order is client_init, client_create_queues, client_start_server,
// client_wait_ready, then sends and receives, and client_close at the end. The SoundClient carries
// the shared state: queue ids, child pid, wait status and last error text. Whichever call first
// sees the child ended reaps it and records its status, and the later calls work from that record.
struct ClientMessage {
    long mtype;
    char mtext[8192];
};

void client_fail(SoundClient* client, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(client->error, sizeof client->error, format, args);
    va_end(args);
}

// The monotonic clock keeps deadlines unaffected when the system time is set.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A signal may end the sleep early; the callers loop and look at their deadline again, so that
// does no harm.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Reaps the server when it has ended; true when it is gone.
bool client_server_gone(SoundClient* client) {
    // Without this guard a pid of 0 or below would make waitpid match other children of the
    // process.
    if (client->serverPid <= 0)
        return true;
    int status;
    pid_t r = waitpid(client->serverPid, &status, WNOHANG);
    if (r == client->serverPid) {
        client->exitStatus = status;
        // A reaped pid can be reused by the system, so it is cleared at once and never signalled
        // or waited for again.
        client->serverPid = 0;
        return true;
    }
    return false;
}

void describe_exit(SoundClient* client, const char* what) {
    int s = client->exitStatus;
    if (WIFEXITED(s))
        client_fail(client, "%s: the server ended with status %d", what, WEXITSTATUS(s));
    else if (WIFSIGNALED(s))
        client_fail(client, "%s: the server was killed by signal %d", what, WTERMSIG(s));
    else
        client_fail(client, "%s: the server is not running", what);
}

}  // namespace

void client_init(SoundClient* client) {
    client->key = 0;
    client->commandQueue = -1;
    client->replyQueue = -1;
    client->serverPid = 0;
    client->exitStatus = -1;
    client->error[0] = '\0';
}

int client_create_queues(SoundClient* client, int firstKey) {
    // Each pid value gets a span of 16 keys, which is 8 pairs: pid 0x1234 starts at 0x50012340.
    // Pids that differ only above the low 20 bits share a start, and the loop then moves past the
    // taken keys.
    unsigned int key = firstKey > 0 ? static_cast<unsigned int>(firstKey)
                                    : 0x50000000u + (static_cast<unsigned int>(getpid()) & 0xFFFFFu) * 16u;
    for (int attempt = 0; attempt < 4096; attempt++, key += 2) {
        // Both keys of the pair must fit a positive int. After 0x7FFFFFFE the next key would be
        // 0x80000000, so the search goes on from 0x10000.
        if (key == 0 || key + 1 > 0x7FFFFFFFu)
            key = 0x10000;
        int k = static_cast<int>(key);
        // IPC_EXCL makes a queue that already exists count as a failure, so the client never
        // adopts someone else's queue with old messages in it.
        int command = msgget(k, IPC_CREAT | IPC_EXCL | 0600);
        if (command < 0)
            continue;
        int reply = msgget(k + 1, IPC_CREAT | IPC_EXCL | 0600);
        if (reply < 0) {
            // The pair is taken whole or not at all; a command queue left behind here would
            // outlive the process.
            msgctl(command, IPC_RMID, nullptr);
            continue;
        }
        client->key = k;
        client->commandQueue = command;
        client->replyQueue = reply;
        return 0;
    }
    client_fail(client, "no free pair of message queue keys: %s", strerror(errno));
    return -1;
}

void client_remove_queues(SoundClient* client) {
    if (client->commandQueue >= 0)
        msgctl(client->commandQueue, IPC_RMID, nullptr);
    if (client->replyQueue >= 0)
        msgctl(client->replyQueue, IPC_RMID, nullptr);
    // Resetting the ids makes a second call do nothing.
    client->commandQueue = -1;
    client->replyQueue = -1;
}

int client_start_server(SoundClient* client, const SoundClientStart* start) {
    char word[64];
    snprintf(word, sizeof word, "INIT %d", client->key);
    const char* argv0 = start->argv0 ? start->argv0 : word;

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
    int outFd = -1;
    if (start->outputPath) {
        // O_CLOEXEC closes this descriptor in the server at execve, while the copies dup2 makes on
        // 1 and 2 do not inherit the flag and stay open.
        outFd = open(start->outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (outFd < 0) {
            client_fail(client, "cannot create %s: %s", start->outputPath, strerror(errno));
            return -1;
        }
    }
    extern char** environ;
    size_t base = 0, extra = 0;
    while (environ[base])
        base++;
    while (start->extraEnv && start->extraEnv[extra])
        extra++;
    char** env = static_cast<char**>(calloc(base + extra + 1, sizeof(char*)));
    if (!env) {
        if (outFd >= 0)
            close(outFd);
        client_fail(client, "out of memory");
        return -1;
    }
    size_t n = 0;
    for (size_t i = 0; i < base; i++) {
        // An extra entry replaces an inherited one of the same name.
        const char* eq = strchr(environ[i], '=');
        // For "PATH=/bin" the length is 4: an extra "PATH=/opt" matches four characters and has
        // '=' next, so it replaces the entry, while "PATHS=x" has 'S' there and does not.
        size_t nameLen = eq ? static_cast<size_t>(eq - environ[i]) : strlen(environ[i]);
        bool replaced = false;
        for (size_t j = 0; j < extra; j++)
            if (strncmp(start->extraEnv[j], environ[i], nameLen) == 0 && start->extraEnv[j][nameLen] == '=')
                replaced = true;
        if (!replaced)
            env[n++] = environ[i];
    }
    for (size_t j = 0; j < extra; j++)
        env[n++] = const_cast<char*>(start->extraEnv[j]);
    env[n] = nullptr;

    char* argv[] = {const_cast<char*>(argv0), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        free(env);
        if (outFd >= 0)
            close(outFd);
        client_fail(client, "cannot start %s: %s", start->serverPath, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (outFd >= 0) {
            dup2(outFd, 1);
            dup2(outFd, 2);
        }
        execve(start->serverPath, argv, env);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A program that
        // could not be run thus shows up later as a server that ended with status 127.
        _exit(127);
    }
    free(env);
    if (outFd >= 0)
        close(outFd);
    client->serverPid = pid;
    // Forgets the status of an earlier server, since client_send reads anything but -1 as a server
    // that has ended.
    client->exitStatus = -1;
    return 0;
}

// Takes one waiting reply into text; -1 with errno ENOMSG when none is there.
static ssize_t client_take_reply(SoundClient* client, char* text, size_t size) {
    static ClientMessage message;
    // Type 0 takes the oldest message whatever its type, and MSG_NOERROR cuts an overlong one
    // instead of leaving it to block the queue.
    ssize_t n = msgrcv(client->replyQueue, &message, sizeof message.mtext, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n >= 0 && size > 0) {
        // The reply need not contain a NUL, so the search stops at the bytes received. With a 256
        // byte buffer, a 300 character reply is cut to 255 plus the NUL, yet the return value is
        // still the full count received.
        size_t len = strnlen(message.mtext, static_cast<size_t>(n));
        size_t copy = len < size - 1 ? len : size - 1;
        memcpy(text, message.mtext, copy);
        text[copy] = '\0';
    }
    return n;
}

int client_receive(SoundClient* client, char* text, size_t size, int timeoutMs) {
    long long deadline = now_ms() + timeoutMs;
    for (;;) {
        // Looked at before the queue, so a reply sent just before the server ended is still taken.
        bool gone = client_server_gone(client);
        ssize_t n = client_take_reply(client, text, size);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != ENOMSG && errno != EINTR) {
            client_fail(client, "cannot read the reply queue: %s", strerror(errno));
            return -1;
        }
        // Acts on the state seen before the queue was read; checking afresh here could miss a
        // reply sent in between.
        if (gone) {
            describe_exit(client, "no reply");
            return -1;
        }
        // Tested after the attempt, so a timeout of 0 still makes one try.
        if (now_ms() >= deadline) {
            client_fail(client, "no reply from the server within %d ms", timeoutMs);
            return -1;
        }
        sleep_ms(1);
    }
}

int client_wait_ready(SoundClient* client, int timeoutMs) {
    char text[256];
    if (client_receive(client, text, sizeof text, timeoutMs) < 0)
        return -1;
    // The first reply must be exactly "OK"; any other text is consumed and quoted in the error.
    if (strcmp(text, "OK") != 0) {
        client_fail(client, "the server answered \"%s\" instead of \"OK\"", text);
        return -1;
    }
    return 0;
}

int client_send_raw(SoundClient* client, long type, const void* data, size_t len) {
    static ClientMessage message;
    if (len > sizeof message.mtext) {
        client_fail(client, "message of %zu bytes is too long", len);
        return -1;
    }
    message.mtype = type;
    memcpy(message.mtext, data, len);
    while (msgsnd(client->commandQueue, &message, len, 0) < 0) {
        // An interrupted msgsnd has queued nothing, so repeating it cannot send the message twice.
        if (errno == EINTR)
            continue;
        client_fail(client, "cannot send to the server: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int client_send(SoundClient* client, const char* text) {
    size_t len = strlen(text) + 1;
    // The limit counts the NUL, so the longest command has 255 characters.
    if (len > 256) {
        client_fail(client, "command of %zu bytes is longer than the 256 the server takes", len);
        return -1;
    }
    // A server that was started and has ended takes no more commands, even though its queues remain.
    bool started = client->serverPid > 0 || client->exitStatus != -1;
    if (started && client_server_gone(client)) {
        describe_exit(client, "cannot send");
        return -1;
    }
    return client_send_raw(client, 1, text, len);
}

int client_wait_exit(SoundClient* client, int timeoutMs) {
    long long deadline = now_ms() + timeoutMs;
    while (!client_server_gone(client)) {
        if (now_ms() >= deadline) {
            client_fail(client, "the server did not end within %d ms", timeoutMs);
            return -1;
        }
        sleep_ms(1);
    }
    // A wait status is not negative, so a negative result means a timeout, or that no server was
    // ever started.
    return client->exitStatus;
}

void client_kill_server(SoundClient* client) {
    if (client->serverPid <= 0)
        return;
    kill(client->serverPid, SIGKILL);
    int status;
    // Waits without a deadline, as SIGKILL cannot be caught or ignored, and leaves no zombie
    // behind.
    if (waitpid(client->serverPid, &status, 0) == client->serverPid)
        client->exitStatus = status;
    client->serverPid = 0;
}

int client_quit(SoundClient* client, int timeoutMs) {
    if (client->serverPid <= 0)
        return client->exitStatus;
    // The send itself may discover and reap an ended server; serverPid is then 0 and the recorded
    // status is the answer, not a failure.
    if (client_send(client, "QUIT") < 0)
        return client->serverPid > 0 ? -1 : client->exitStatus;
    int status = client_wait_exit(client, timeoutMs);
    if (status < 0)
        client_kill_server(client);
    // Still negative after a kill, so the caller can tell a forced end from a voluntary one;
    // exitStatus holds what the kill produced.
    return status;
}

void client_close(SoundClient* client) {
    // Covers a "QUIT" that could not be sent while the server still runs, a case in which
    // client_quit returns without killing it. The queues go last because the "QUIT" travels
    // through them.
    if (client->serverPid > 0 && client_quit(client, 2000) < 0)
        client_kill_server(client);
    client_remove_queues(client);
}
