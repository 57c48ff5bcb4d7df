// Registrations in the live way: the server converts side by side and answers each "REGS" as its sound is
// ready, so several are under way at once and each answer goes to the oldest registration of its slot.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client_registration.h"

namespace {

// The registration's place in its slot's list, -1 when it is not there (answered, given up, or its queues
// removed). Under stateLock.
int live_place_locked(SoundClient* client, const SoundClientRegistration* registration) {
    int slot = registration->slot;
    for (int i = 0; i < client->waitingCount[slot]; i++)
        if (client->waiting[slot][i] == registration)
            return i;
    return -1;
}

// Sends the "REGS" once its slot has room for one more under way; the registration is listed before the
// command goes out, so an answer never comes for nobody. 0 when sent or still waiting for room, -1 on
// failure.
int live_send(SoundClient* client, SoundClientRegistration* registration) {
    int slot = registration->slot;
    pthread_mutex_lock(&client->stateLock);
    bool room = client->waitingCount[slot] < SOUND_LIVE_WAITING;
    if (room) {
        client->waiting[slot][client->waitingCount[slot]++] = registration;
        registration->sent = 1;
    }
    pthread_mutex_unlock(&client->stateLock);
    if (!room)
        return 0;
    registration->outputFrom = client_output_size(client);
    pthread_mutex_lock(&client->lock);
    int r = client_post_locked(client, 1, registration->command, strlen(registration->command) + 1,
                               client->sendTimeoutMs);
    pthread_mutex_unlock(&client->lock);
    if (r == 0)
        return 0;
    // Never sent: nothing will answer it.
    pthread_mutex_lock(&client->stateLock);
    int place = live_place_locked(client, registration);
    if (place >= 0) {
        for (int i = place; i + 1 < client->waitingCount[slot]; i++)
            client->waiting[slot][i] = client->waiting[slot][i + 1];
        client->waitingCount[slot]--;
    }
    registration->sent = 0;
    pthread_mutex_unlock(&client->stateLock);
    return -1;
}

}  // namespace

bool registration_live_deliver(SoundClient* client, const char* reply) {
    int slot = -1;
    if (sscanf(reply, "REGS %d", &slot) != 1 || slot < 0 || slot >= SOUND_SLOT_COUNT)
        return false;
    pthread_mutex_lock(&client->stateLock);
    bool waited = client->waitingCount[slot] > 0;
    if (waited) {
        SoundClientRegistration* oldest = client->waiting[slot][0];
        for (int i = 0; i + 1 < client->waitingCount[slot]; i++)
            client->waiting[slot][i] = client->waiting[slot][i + 1];
        client->waitingCount[slot]--;
        // Null: given up, its answer is dropped.
        if (oldest) {
            snprintf(oldest->reply, sizeof oldest->reply, "%s", reply);
            oldest->answered = 1;
        }
    }
    pthread_mutex_unlock(&client->stateLock);
    return waited;
}

bool registration_live_failure(const char* said, const char* sentName, char* out, size_t size) {
    // The server's lines about a "REGS" that registered nothing end in a line indented by a tab that
    // names the file (or the command); the lines since the previous such line are about the same one.
    size_t groupStart = 0;
    for (size_t at = 0; said[at];) {
        size_t length = strcspn(said + at, "\n");
        size_t next = at + length + (said[at + length] == '\n' ? 1 : 0);
        if (said[at] == '\t') {
            char line[4096];
            snprintf(line, sizeof line, "%.*s", static_cast<int>(length), said + at);
            if (strstr(line, sentName)) {
                snprintf(out, size, "%.*s", static_cast<int>(next - groupStart), said + groupStart);
                if (client_output_registration_failed(out))
                    return true;
            }
            groupStart = next;
        }
        at = next;
    }
    return false;
}

int registration_live_advance(SoundClient* client, SoundClientRegistration* registration) {
    // Looked at before the queue, so an answer sent just before the server ended is still taken.
    bool gone = client_server_gone(client);
    if (!registration->sent && live_send(client, registration) < 0)
        return registration_end_with_error(client, registration, SOUND_FAILED, "");
    // Every answer that has come goes to its registration, whichever thread takes it.
    for (;;) {
        char reply[SOUND_MESSAGE_SIZE];
        if (client_take_reply(client, reply, sizeof reply) >= 0)
            return registration_end(client, registration, SOUND_FAILED,
                                    "the server answered \"%s\" while the registration of %s waited", reply,
                                    registration->name);
        if (errno == EINTR)
            continue;
        if (errno != ENOMSG)
            return registration_end(client, registration, SOUND_FAILED, "cannot read the reply queue: %s",
                                    strerror(errno));
        break;
    }
    pthread_mutex_lock(&client->stateLock);
    bool answered = registration->answered != 0;
    bool listed = !registration->sent || live_place_locked(client, registration) >= 0;
    char reply[SOUND_MESSAGE_SIZE];
    if (answered)
        memcpy(reply, registration->reply, sizeof reply);
    pthread_mutex_unlock(&client->stateLock);
    if (answered)
        return registration_answer(client, registration, reply);
    if (!listed)
        return registration_end(client, registration, SOUND_FAILED,
                                "the registration of %s was given up (or its queues removed)",
                                registration->name);
    client_output_copy(client);
    if (gone) {
        client_describe_exit(client, "no answer");
        return registration_end_with_error(client, registration, SOUND_FAILED, "");
    }
    return SOUND_PENDING;
}

void registration_live_forget(SoundClient* client, SoundClientRegistration* registration) {
    pthread_mutex_lock(&client->stateLock);
    int place = registration->sent ? live_place_locked(client, registration) : -1;
    // Its answer is still to come and is dropped then; the slot's later registrations keep their turn.
    if (place >= 0)
        client->waiting[registration->slot][place] = nullptr;
    pthread_mutex_unlock(&client->stateLock);
}

void registration_live_abandon(SoundClient* client, SoundClientRegistration* registration) {
    pthread_mutex_lock(&client->stateLock);
    bool answered = registration->answered != 0;
    pthread_mutex_unlock(&client->stateLock);
    registration->result = SOUND_FAILED;
    snprintf(registration->error, sizeof registration->error, "the registration of %.900s was given up",
             registration->name);
    registration_release(client, registration, answered);
}
