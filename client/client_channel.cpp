// Commands and replies on the queue pair: sends that never block past their deadline, and replies taken
// while watching whether the server is still there.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/msg.h>
#include <time.h>

#include "client_registration.h"

namespace {

struct ClientMessage {
    long mtype;
    char mtext[8192];
};

// What the output clock has to repeat: the latest "ACTV" and "AMPL" values of each slot.
void client_record_locked(SoundClient* client, const char* data, size_t len) {
    char text[SOUND_MESSAGE_SIZE];
    size_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    int slot, value;
    float amplitude, balance;
    if (strncmp(text, "ACTV", 4) == 0 && sscanf(text, "ACTV %d %d", &slot, &value) == 2 && slot >= 0 &&
        slot < SOUND_SLOT_COUNT) {
        client_playing_switched_locked(client, slot, value == 1);
        client->slots[slot].on = value == 1;
        if (value == 1)
            client->slots[slot].refreshedMs = client_now_ms();
    } else if (strncmp(text, "AMPL", 4) == 0 &&
               sscanf(text, "AMPL %d %f %f", &slot, &amplitude, &balance) == 3 && slot >= 0 &&
               slot < SOUND_SLOT_COUNT) {
        client_playing_level_locked(client, slot, amplitude);
        client->slots[slot].amplitude = amplitude;
        client->slots[slot].balance = balance;
        client->slots[slot].refreshedMs = client_now_ms();
    }
}

}  // namespace

ssize_t client_take_reply(SoundClient* client, char* text, size_t size) {
    ClientMessage message;
    for (;;) {
        ssize_t n = msgrcv(client->replyQueue, &message, sizeof message.mtext, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0)
            return n;
        size_t len = strnlen(message.mtext, static_cast<size_t>(n));
        bool answer = len >= 5 && memcmp(message.mtext, "REGS ", 5) == 0;
        // The live way's answers come as each sound is ready: each goes to the oldest registration of its
        // slot (dropped for one given up), whichever thread takes it. One nobody waits for is the caller's.
        if (client->live && answer) {
            char text[SOUND_MESSAGE_SIZE];
            snprintf(text, sizeof text, "%.*s", static_cast<int>(len), message.mtext);
            if (registration_live_deliver(client, text))
                continue;
        }
        // The server answers every "REGS" and in order: while answers to given-up registrations are owed,
        // the next answer to a "REGS" is the oldest of them.
        pthread_mutex_lock(&client->stateLock);
        bool stale = client->repliesOwed > 0 && len >= 5 && memcmp(message.mtext, "REGS ", 5) == 0;
        if (stale)
            client->repliesOwed--;
        pthread_mutex_unlock(&client->stateLock);
        // Registrations go one at a time, so any answer to a "REGS" ends the one conversion under way.
        if (len >= 5 && memcmp(message.mtext, "REGS ", 5) == 0) {
            pthread_mutex_lock(&client->lock);
            client->convertingSlot = -1;
            pthread_mutex_unlock(&client->lock);
        }
        if (stale)
            continue;
        if (size > 0) {
            size_t copy = len < size - 1 ? len : size - 1;
            memcpy(text, message.mtext, copy);
            text[copy] = '\0';
        }
        return n;
    }
}

int client_post_locked(SoundClient* client, long type, const void* data, size_t len, int timeoutMs) {
    ClientMessage message;
    if (len > sizeof message.mtext) {
        client_fail(client, "message of %zu bytes is too long", len);
        return -1;
    }
    // A server that was started and has ended takes no more commands, even though its queues remain.
    if (client_server_ended(client)) {
        client_describe_exit(client, "cannot send");
        return -1;
    }
    message.mtype = type;
    // An empty probe may come without a buffer.
    if (len > 0)
        memcpy(message.mtext, data, len);
    long long deadline = client_now_ms() + (timeoutMs > 0 ? timeoutMs : 0);
    // Short waits first: a server that is merely behind frees room within microseconds.
    long pauseUs = 20;
    for (;;) {
        if (msgsnd(client->commandQueue, &message, len, IPC_NOWAIT) == 0) {
            if (type == 1)
                client_record_locked(client, message.mtext, len);
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN) {
            client_fail(client, "cannot send to the server: %s", strerror(errno));
            return -1;
        }
        if (client_server_ended(client)) {
            client_describe_exit(client, "cannot send");
            return -1;
        }
        if (client_now_ms() >= deadline) {
            client_describe_deadline(client, "the server took no command (its queue stayed full)", timeoutMs);
            return -1;
        }
        timespec pause{0, pauseUs * 1000};
        nanosleep(&pause, nullptr);
        pauseUs = pauseUs < 1000 ? pauseUs * 2 : 1000;
    }
}

int client_command_locked(SoundClient* client, const char* format, ...) {
    char text[SOUND_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof text)) {
        client_fail(client, "command longer than the %d bytes the server takes", SOUND_MESSAGE_SIZE);
        return -1;
    }
    return client_post_locked(client, 1, text, static_cast<size_t>(n) + 1, client->sendTimeoutMs);
}

int client_send_within(SoundClient* client, const char* text, int timeoutMs) {
    if (!client_buffer_valid(client, "client_send", text, 1) ||
        !client_timeout_valid(client, "client_send", timeoutMs))
        return SOUND_INVALID;
    size_t len = strlen(text) + 1;
    if (len > SOUND_MESSAGE_SIZE) {
        client_fail(client, "command of %zu bytes is longer than the %d the server takes", len,
                    SOUND_MESSAGE_SIZE);
        return -1;
    }
    pthread_mutex_lock(&client->lock);
    int r = client_post_locked(client, 1, text, len, timeoutMs);
    pthread_mutex_unlock(&client->lock);
    return r;
}

int client_send(SoundClient* client, const char* text) {
    return client_send_within(client, text, client->sendTimeoutMs);
}

int client_send_raw(SoundClient* client, long type, const void* data, size_t len) {
    // Empty and odd messages stay possible, for probing the server.
    if (!data && len > 0 && !client_buffer_valid(client, "client_send_raw", data, len))
        return SOUND_INVALID;
    pthread_mutex_lock(&client->lock);
    int r = client_post_locked(client, type, data, len, client->sendTimeoutMs);
    pthread_mutex_unlock(&client->lock);
    return r;
}

int client_receive(SoundClient* client, char* text, size_t size, int timeoutMs) {
    if (!client_buffer_valid(client, "client_receive", text, size) ||
        !client_timeout_valid(client, "client_receive", timeoutMs))
        return SOUND_INVALID;
    long long deadline = client_now_ms() + timeoutMs;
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
        client_output_copy(client);
        if (gone) {
            client_describe_exit(client, "no reply");
            return -1;
        }
        if (client_stop_requested(client)) {
            client_fail(client, "interrupted while waiting for a reply");
            return SOUND_INTERRUPTED;
        }
        if (client_now_ms() >= deadline) {
            client_describe_deadline(client, "no reply from the server", timeoutMs);
            return -1;
        }
        client_sleep_ms(1);
    }
}
