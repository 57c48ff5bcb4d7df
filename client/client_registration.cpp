// Registering a sound file: the "REGS" and its answer matched by turn, told apart from a failure by the
// server's own message, with no lock held while the server converts.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "client_names.h"
#include "client_registration.h"

namespace {

// The server's lines as one: blanks trimmed, a line that ends in ':' joined to the next by a blank, others
// by "; ".
void registration_condense(const char* text, char* out, size_t size) {
    size_t n = 0;
    out[0] = '\0';
    const char* line = text;
    while (*line) {
        size_t len = strcspn(line, "\n");
        const char* begin = line;
        const char* end = line + len;
        while (begin < end && (*begin == ' ' || *begin == '\t'))
            begin++;
        while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
            end--;
        if (end > begin && n + 1 < size) {
            const char* joint = n == 0 ? "" : (out[n - 1] == ':' ? " " : "; ");
            int w = snprintf(out + n, size - n, "%s%.*s", joint, static_cast<int>(end - begin), begin);
            n = w < 0 ? n : (n + static_cast<size_t>(w) < size ? n + static_cast<size_t>(w) : size - 1);
        }
        line += len;
        if (*line == '\n')
            line++;
    }
}

// True while this registration holds the client's turn.
bool registration_current(SoundClient* client, const SoundClientRegistration* registration) {
    pthread_mutex_lock(&client->stateLock);
    bool current = registration->ticket != 0 && client->registering == registration->ticket;
    pthread_mutex_unlock(&client->stateLock);
    return current;
}

}  // namespace

void registration_release(SoundClient* client, SoundClientRegistration* registration, bool answered) {
    if (registration->live)
        registration_live_forget(client, registration);
    pthread_mutex_lock(&client->stateLock);
    bool sent = registration->sent != 0;
    if (!registration->live && registration->ticket != 0 && client->registering == registration->ticket) {
        sent = client->registeringSent != 0;
        client->registering = 0;
        client->registeringSent = 0;
    }
    pthread_mutex_unlock(&client->stateLock);
    // Unanswered, the server may still be reading the link: client_close removes it.
    if (registration->link[0] && (answered || !sent)) {
        unlink(registration->link);
        registration->link[0] = '\0';
    }
}

int registration_end(SoundClient* client, SoundClientRegistration* registration, int result,
                     const char* format, ...) {
    if (format) {
        va_list args;
        va_start(args, format);
        vsnprintf(registration->error, sizeof registration->error, format, args);
        va_end(args);
        client_fail(client, "%s", registration->error);
    }
    registration->result = result;
    registration_release(client, registration, result == SOUND_OK || result == SOUND_REFUSED);
    return result;
}

int registration_end_with_error(SoundClient* client, SoundClientRegistration* registration, int result,
                                const char* what) {
    char why[sizeof client->error];
    client_error_copy(client, why, sizeof why);
    return registration_end(client, registration, result, "%s%s", what, why);
}

namespace {

// Sends the "REGS" once no earlier answer is owed; 0 when it is out (or must wait), -1 on failure.
int registration_send(SoundClient* client, SoundClientRegistration* registration, bool* sent) {
    pthread_mutex_lock(&client->stateLock);
    *sent = client->registeringSent != 0;
    bool clear = client->repliesOwed == 0;
    pthread_mutex_unlock(&client->stateLock);
    if (*sent || !clear)
        return 0;
    // The server prints what it makes of this "REGS" after it took every earlier one's answer.
    registration->outputFrom = client_output_size(client);
    pthread_mutex_lock(&client->lock);
    int r = client_post_locked(client, 1, registration->command, strlen(registration->command) + 1,
                               client->sendTimeoutMs);
    if (r == 0)
        client->convertingSlot = registration->slot;
    pthread_mutex_unlock(&client->lock);
    if (r < 0)
        return -1;
    pthread_mutex_lock(&client->stateLock);
    client->registeringSent = 1;
    pthread_mutex_unlock(&client->stateLock);
    *sent = true;
    return 0;
}

}  // namespace

int registration_answer(SoundClient* client, SoundClientRegistration* registration, const char* reply) {
    int answered = -1;
    float seconds = 0.0f;
    if (sscanf(reply, "REGS %d %f", &answered, &seconds) != 2 || answered != registration->slot)
        return registration_end(client, registration, SOUND_FAILED,
                                "the server answered \"%s\" to the registration of %s into slot %d", reply,
                                registration->name, registration->slot);
    // The server answers a file it could not open like a 1 s one; only its message tells them apart. It is
    // printed before the reply is sent.
    char said[4096];
    client_output_read(client, registration->outputFrom, client_output_size(client), said, sizeof said);
    char condensed[sizeof registration->error];
    bool failed;
    if (registration->live) {
        // Other registrations' lines come in between: only those that name this one's file count.
        char found[sizeof said];
        const char* sentName = registration->link[0] ? registration->link : registration->name;
        failed = registration_live_failure(said, sentName, found, sizeof found);
        if (failed)
            registration_condense(found, condensed, sizeof condensed);
    } else {
        failed = client_output_registration_failed(said);
        if (failed)
            registration_condense(said, condensed, sizeof condensed);
    }
    if (failed)
        return registration_end(client, registration, SOUND_REFUSED, "the server could not register %s: %.*s",
                                registration->name, 900, condensed);
    double playSeconds =
        registration->live
            ? seconds * sound_pitch_rate_at(client_pitch_as_read(registration->pitch), client->liveRate) /
                  client->liveRate
            : client_play_seconds(seconds, registration->pitch);
    pthread_mutex_lock(&client->lock);
    // A fresh source starts silent and centred; the clock repeats what the server now holds. The live way's
    // server keeps the slot's level, the last one sent while it converted included.
    bool kept = registration->live;
    if (!kept) {
        client->slots[registration->slot].amplitude = 0.0f;
        client->slots[registration->slot].balance = 0.5f;
    }
    client_playing_registered_locked(client, registration->slot, registration->loop, playSeconds, kept);
    pthread_mutex_unlock(&client->lock);
    registration->sound.fileSeconds = seconds;
    registration->sound.playSeconds = playSeconds;
    return registration_end(client, registration, SOUND_OK, nullptr);
}

namespace {

// Takes what has come for the registration and sends its "REGS" when its turn has come.
int registration_advance(SoundClient* client, SoundClientRegistration* registration) {
    if (registration->result != SOUND_PENDING)
        return registration->result;
    if (registration->live)
        return registration_live_advance(client, registration);
    if (!registration_current(client, registration))
        return registration_end(client, registration, SOUND_FAILED,
                                "the registration of %s was given up (or its queues removed)",
                                registration->name);
    // Looked at before the queue, so an answer sent just before the server ended is still taken.
    bool gone = client_server_gone(client);
    for (;;) {
        bool sent = false;
        if (registration_send(client, registration, &sent) < 0)
            return registration_end_with_error(client, registration, SOUND_FAILED, "");
        char reply[SOUND_MESSAGE_SIZE];
        if (client_take_reply(client, reply, sizeof reply) >= 0) {
            if (sent)
                return registration_answer(client, registration, reply);
            return registration_end(client, registration, SOUND_FAILED,
                                    "the server answered \"%s\" while the registration of %s waited", reply,
                                    registration->name);
        }
        if (errno == EINTR)
            continue;
        if (errno != ENOMSG)
            return registration_end(client, registration, SOUND_FAILED, "cannot read the reply queue: %s",
                                    strerror(errno));
        // A stale answer taken just now may have cleared the way for the "REGS".
        pthread_mutex_lock(&client->stateLock);
        bool ready = !client->registeringSent && client->repliesOwed == 0;
        pthread_mutex_unlock(&client->stateLock);
        if (!sent && ready)
            continue;
        break;
    }
    client_output_copy(client);
    if (gone) {
        client_describe_exit(client, "no answer");
        return registration_end_with_error(client, registration, SOUND_FAILED, "");
    }
    return SOUND_PENDING;
}

bool registration_slot_valid(SoundClient* client, SoundClientRegistration* registration, int slot) {
    if (slot >= 0 && slot < SOUND_SLOT_COUNT)
        return true;
    registration_end(client, registration, SOUND_INVALID, "slot %d is outside 0..%d", slot,
                     SOUND_SLOT_COUNT - 1);
    return false;
}

// What can be told before anything is sent; SOUND_OK or the failure, ended.
int registration_check(SoundClient* client, SoundClientRegistration* registration, int slot, const char* name,
                       float pitch) {
    if (!registration_slot_valid(client, registration, slot))
        return SOUND_INVALID;
    if (!name || !name[0])
        return registration_end(client, registration, SOUND_INVALID, "no file name to register");
    if (!client_pitch_honoured(pitch))
        return registration_end(client, registration, SOUND_INVALID,
                                "the server cannot play at pitch %g (it reads %f; it plays pitches from %g "
                                "to %d)",
                                static_cast<double>(pitch), static_cast<double>(client_pitch_as_read(pitch)),
                                SOUND_PITCH_FLOOR, SOUND_PLAY_RATE);
    if (access(name, R_OK) != 0)
        return registration_end(client, registration, SOUND_INVALID, "cannot read %s: %s", name,
                                strerror(errno));
    if (strlen(name) >= sizeof registration->name)
        return registration_end(client, registration, SOUND_INVALID, "the name %.200s... is too long", name);
    return SOUND_OK;
}

// Takes the client's turn; false when another registration holds it.
bool registration_claim(SoundClient* client, SoundClientRegistration* registration) {
    pthread_mutex_lock(&client->stateLock);
    bool free = client->registering == 0;
    if (free) {
        if (++client->ticketsIssued == 0)
            client->ticketsIssued = 1;
        client->registering = client->ticketsIssued;
        client->registeringSent = 0;
        registration->ticket = client->registering;
    }
    pthread_mutex_unlock(&client->stateLock);
    return free;
}

// The "REGS" text, through a link when the name cannot travel as it is.
int registration_command(SoundClient* client, SoundClientRegistration* registration, int loop) {
    char tail[128];
    snprintf(tail, sizeof tail, " %d %d %f 0 0", registration->slot, loop ? 1 : 0,
             static_cast<double>(registration->pitch));
    // "REGS " + name + tail + NUL within one message.
    size_t room = SOUND_MESSAGE_SIZE - 5 - strlen(tail) - 1;
    const char* sent = registration->name;
    if (!client_name_travels(registration->name, room)) {
        if (client_name_link(client, registration->name, registration->slot, registration->link,
                             sizeof registration->link) < 0) {
            registration->link[0] = '\0';
            return registration_end_with_error(client, registration, SOUND_FAILED, "");
        }
        sent = registration->link;
    }
    int length = snprintf(registration->command, sizeof registration->command, "REGS %s%s", sent, tail);
    if (length < 0 || length >= static_cast<int>(sizeof registration->command))
        // Only a link path in a folder with a very long name can get here.
        return registration_end(client, registration, SOUND_FAILED, "the name %s does not fit a command",
                                sent);
    return SOUND_OK;
}

}  // namespace

int client_register_start(SoundClient* client, SoundClientRegistration* registration, int slot,
                          const char* name, int loop, float pitch) {
    registration->result = SOUND_PENDING;
    registration->error[0] = '\0';
    registration->ticket = 0;
    registration->link[0] = '\0';
    registration->name[0] = '\0';
    registration->sound = SoundClientSound{0.0, 0.0};
    registration->live = client->live;
    registration->sent = 0;
    registration->answered = 0;
    registration->reply[0] = '\0';
    int checked = registration_check(client, registration, slot, name, pitch);
    if (checked != SOUND_OK)
        return checked;
    if (registration->live) {
        // No turn to wait for: each registration is matched to its answer by its slot.
        pthread_mutex_lock(&client->stateLock);
        if (++client->ticketsIssued == 0)
            client->ticketsIssued = 1;
        registration->ticket = client->ticketsIssued;
        pthread_mutex_unlock(&client->stateLock);
    } else if (!registration_claim(client, registration)) {
        registration->result = SOUND_BUSY;
        snprintf(registration->error, sizeof registration->error,
                 "another registration of this client is in progress");
        client_fail(client, "%s", registration->error);
        return SOUND_BUSY;
    }
    registration->slot = slot;
    registration->loop = loop ? 1 : 0;
    registration->pitch = pitch;
    snprintf(registration->name, sizeof registration->name, "%s", name);
    int made = registration_command(client, registration, loop);
    if (made != SOUND_OK)
        return made;
    int r = registration_advance(client, registration);
    return r == SOUND_PENDING ? SOUND_OK : r;
}

int client_register_poll(SoundClient* client, SoundClientRegistration* registration) {
    return registration_advance(client, registration);
}

int client_register_wait(SoundClient* client, SoundClientRegistration* registration, int timeoutMs) {
    if (!client_timeout_valid(client, "client_register_wait", timeoutMs))
        return SOUND_INVALID;
    long long deadline = client_now_ms() + timeoutMs;
    for (;;) {
        int r = registration_advance(client, registration);
        if (r != SOUND_PENDING)
            return r;
        if (client_stop_requested(client))
            return SOUND_INTERRUPTED;
        if (client_now_ms() >= deadline)
            return SOUND_PENDING;
        client_sleep_ms(1);
    }
}

void client_register_abandon(SoundClient* client, SoundClientRegistration* registration) {
    if (registration->result != SOUND_PENDING)
        return;
    if (registration->live) {
        registration_live_abandon(client, registration);
        return;
    }
    pthread_mutex_lock(&client->stateLock);
    if (registration->ticket != 0 && client->registering == registration->ticket && client->registeringSent)
        client->repliesOwed++;
    pthread_mutex_unlock(&client->stateLock);
    registration->result = SOUND_FAILED;
    snprintf(registration->error, sizeof registration->error, "the registration of %.900s was given up",
             registration->name);
    registration_release(client, registration, false);
}

int client_register(SoundClient* client, int slot, const char* name, int loop, float pitch, int timeoutMs,
                    SoundClientSound* sound) {
    if (!client_timeout_valid(client, "client_register", timeoutMs))
        return SOUND_INVALID;
    SoundClientRegistration registration;
    long long deadline = client_now_ms() + timeoutMs;
    int started;
    // A registration in another thread has the turn: this one waits for it, within its own deadline.
    while ((started = client_register_start(client, &registration, slot, name, loop, pitch)) == SOUND_BUSY) {
        if (client_stop_requested(client)) {
            client_fail(client, "interrupted before registering %s", name);
            return SOUND_INTERRUPTED;
        }
        if (client_now_ms() >= deadline) {
            client_fail(client, "the registration of %s did not get its turn within %d ms", name, timeoutMs);
            return SOUND_FAILED;
        }
        client_sleep_ms(1);
    }
    if (started < 0)
        return started;
    long long left = deadline - client_now_ms();
    int r = client_register_wait(client, &registration, left > 0 ? static_cast<int>(left) : 0);
    if (r == SOUND_PENDING || r == SOUND_INTERRUPTED) {
        client_register_abandon(client, &registration);
        if (r == SOUND_INTERRUPTED) {
            client_fail(client, "interrupted while registering %s", name);
            return SOUND_INTERRUPTED;
        }
        client_describe_deadline(client, "no reply from the server", timeoutMs);
        char why[sizeof client->error];
        client_error_copy(client, why, sizeof why);
        client_fail(client, "no answer to the registration of %s: %s", name, why);
        return SOUND_FAILED;
    }
    if (r == SOUND_OK && sound)
        *sound = registration.sound;
    return r;
}
