// Starting the server as a child and ending it: within deadlines, also when it is stopped or already gone.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_internal.h"
#include "client_system.h"

#ifndef CLIENT_INSTALLED_SERVER
#define CLIENT_INSTALLED_SERVER "/usr/local/bin/sound_server"
#endif

extern char** environ;

namespace {

// The rate the live way's device took, from the server's line about it; 0 when it did not say (no live
// way: a server that does not know the option, or one with no usable device, which plays nothing).
int client_live_rate(SoundClient* client) {
    char text[16384];
    client_output_read(client, 0, client_output_size(client), text, sizeof text);
    const char* said = strstr(text, SOUND_SAYS_LIVE);
    int rate = 0;
    if (!said || sscanf(said + strlen(SOUND_SAYS_LIVE), "%d", &rate) != 1 || rate <= 0)
        return 0;
    return rate;
}

// The inherited environment with the extra entries added; an extra entry replaces an inherited one of the
// same name. Null when out of memory.
char** client_child_env(const char* const* extraEnv) {
    size_t base = 0, extra = 0;
    while (environ[base])
        base++;
    while (extraEnv && extraEnv[extra])
        extra++;
    char** env = static_cast<char**>(calloc(base + extra + 1, sizeof(char*)));
    if (!env)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < base; i++) {
        const char* eq = strchr(environ[i], '=');
        size_t nameLen = eq ? static_cast<size_t>(eq - environ[i]) : strlen(environ[i]);
        bool replaced = false;
        for (size_t j = 0; j < extra; j++)
            if (strncmp(extraEnv[j], environ[i], nameLen) == 0 && extraEnv[j][nameLen] == '=')
                replaced = true;
        if (!replaced)
            env[n++] = environ[i];
    }
    for (size_t j = 0; j < extra; j++)
        env[n++] = const_cast<char*>(extraEnv[j]);
    env[n] = nullptr;
    return env;
}

}  // namespace

int client_start_server(SoundClient* client, const SoundClientStart* start) {
    char found[PATH_MAX];
    const char* serverPath = start ? start->serverPath : nullptr;
    if (!serverPath) {
        if (client_find_server(found, sizeof found) < 0) {
            const char* named = getenv(SOUND_ENV_SERVER);
            if (named && named[0])
                client_fail(client, "%s=%s is not a program that can be run", SOUND_ENV_SERVER, named);
            else
                client_fail(client,
                            "sound_server is neither beside this program, nor in %s, nor on PATH (%s can "
                            "name it)",
                            CLIENT_INSTALLED_SERVER, SOUND_ENV_SERVER);
            return -1;
        }
        serverPath = found;
    }
    if (access(serverPath, X_OK) != 0) {
        client_fail(client, "cannot run %s: %s", serverPath, strerror(errno));
        return -1;
    }
    char word[64];
    snprintf(word, sizeof word, SOUND_INIT_WORD " %d", client->key);
    const char* argv0 = start && start->argv0 ? start->argv0 : word;

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
    if (client_output_open(client, start ? start->outputPath : nullptr) < 0)
        return -1;
    char** env = client_child_env(start ? start->extraEnv : nullptr);
    if (!env) {
        client_fail(client, "cannot start %s: out of memory", serverPath);
        return -1;
    }
    bool live = !(start && start->exact);
    char option[] = SOUND_LIVE_OPTION;
    char* argv[] = {const_cast<char*>(argv0), live ? option : nullptr, nullptr};
    int err = 0;
    pid_t pid = client_spawn(serverPath, argv, env, client->outputFd, false, &err);
    free(env);
    if (pid < 0) {
        client_fail(client, "cannot start %s: %s", serverPath, strerror(err));
        return -1;
    }
    client->serverPid = pid;
    client->exitStatus = -1;
    client->statusKnown = 0;
    // Asked for; client_wait_ready keeps it once the server has said that it plays that way.
    client->live = live ? 1 : 0;
    client->liveRate = 0;
    if (err != 0) {
        // The child ends right after its report.
        client_wait_end(client, 2000, false, false);
        client_fail(client, "cannot run %s: %s", serverPath, strerror(err));
        return -1;
    }
    return 0;
}

int client_wait_ready(SoundClient* client, int timeoutMs) {
    if (!client_timeout_valid(client, "client_wait_ready", timeoutMs))
        return SOUND_INVALID;
    char text[SOUND_MESSAGE_SIZE];
    int received = client_receive(client, text, sizeof text, timeoutMs);
    if (received < 0)
        return received;
    if (strcmp(text, "OK") != 0) {
        client_fail(client, "the server answered \"%s\" instead of \"OK\"", text);
        return -1;
    }
    // The server sets up its device before its "OK". One that did not say it plays the live way (it does
    // not know the option, or has no device and plays nothing) is driven the exact way, which every server
    // takes.
    if (client->live) {
        client->liveRate = client_live_rate(client);
        client->live = client->liveRate > 0;
    }
    return 0;
}

int client_open(SoundClient* client, const SoundClientStart* start, int timeoutMs) {
    if (!client_timeout_valid(client, "client_open", timeoutMs))
        return SOUND_INVALID;
    if (client->commandQueue < 0 && client_create_queues(client, 0) < 0)
        return -1;
    int r = client_start_server(client, start);
    if (r == 0)
        r = client_wait_ready(client, timeoutMs);
    if (r == 0)
        return 0;
    char why[sizeof client->error];
    memcpy(why, client->error, sizeof why);
    // A server that never said "OK" takes no "QUIT" either: waiting for one would overrun the deadline.
    client_kill_server(client);
    client_close(client);
    memcpy(client->error, why, sizeof why);
    return r;
}

int client_wait_end(SoundClient* client, int timeoutMs, bool honourStop, bool endConverter) {
    long long deadline = client_now_ms() + timeoutMs;
    long long nextLook = 0;
    while (!client_server_gone(client)) {
        client_output_copy(client);
        // Looked for again and again: the server may start the conversion only after the first look.
        if (endConverter && client_now_ms() >= nextLook) {
            client_end_converter(client);
            nextLook = client_now_ms() + 20;
        }
        if (honourStop && client_stop_requested(client)) {
            client_fail(client, "interrupted while waiting for the server to end");
            return SOUND_INTERRUPTED;
        }
        if (client_now_ms() >= deadline) {
            client_describe_deadline(client, "the server did not end", timeoutMs);
            return -1;
        }
        client_sleep_ms(1);
    }
    return client->exitStatus;
}

int client_wait_exit(SoundClient* client, int timeoutMs) {
    if (!client_timeout_valid(client, "client_wait_exit", timeoutMs))
        return SOUND_INVALID;
    return client_wait_end(client, timeoutMs, true, false);
}

void client_kill_server(SoundClient* client) {
    // Looked at first: a server that has ended and was reaped elsewhere may have passed its pid on.
    if (client_server_gone(client))
        return;
    kill(client->serverPid, SIGKILL);
    // A killed process ends at once unless it waits in the kernel; the wait is bounded all the same.
    long long deadline = client_now_ms() + 2000;
    while (!client_server_gone(client) && client_now_ms() < deadline)
        client_sleep_ms(1);
    if (client->serverPid > 0) {
        client->serverPid = 0;
        client->statusKnown = 0;
    }
}

int client_quit(SoundClient* client, int timeoutMs) {
    if (!client_timeout_valid(client, "client_quit", timeoutMs))
        return SOUND_INVALID;
    client_clock_stop(client);
    if (client_server_gone(client))
        return client->exitStatus;
    long long deadline = client_now_ms() + timeoutMs;
    // A conversion whose answer nobody waits for any more (given up, or under way as the caller quits) would
    // hold the "QUIT" back until it ends, which for a long file or a FIFO nobody writes is never: its
    // converter is ended, so that the server answers it as a failure and takes the "QUIT".
    pthread_mutex_lock(&client->stateLock);
    bool unwanted = client->repliesOwed > 0 || client->registeringSent;
    pthread_mutex_unlock(&client->stateLock);
    pthread_mutex_lock(&client->lock);
    int sent = client_post_locked(client, 1, "QUIT", 5, timeoutMs);
    pthread_mutex_unlock(&client->lock);
    if (sent < 0 && client->serverPid <= 0)
        return client->exitStatus;
    if (sent == 0) {
        long long left = deadline - client_now_ms();
        int status = client_wait_end(client, left > 0 ? static_cast<int>(left) : 0, false, unwanted);
        if (status >= 0)
            return status;
    }
    char why[sizeof client->error];
    memcpy(why, client->error, sizeof why);
    client_kill_server(client);
    client_fail(client, "%s; it was killed", why);
    return -1;
}

void client_close(SoundClient* client) {
    client_clock_stop(client);
    if (client->serverPid > 0)
        client_quit(client, 2000);
    client_remove_queues(client);
    client_links_remove(client);
    client_output_close(client);
}
