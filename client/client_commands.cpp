// Typed commands: registering a file (told apart from a failure by the server's own message), switching,
// loudness, and starting several sounds cleanly.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "client_names.h"

namespace {

// The server's lines as one: blanks trimmed, a line that ends in ':' joined to the next by a blank, others
// by "; ".
void client_condense(const char* text, char* out, size_t size) {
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

// Sends the "REGS" and takes its reply: 0 with the duration; -1 with client->error, or -2 when no answer
// came (the server may still be converting).
int client_register_exchange(SoundClient* client, const char* name, const char* command, int slot,
                             int timeoutMs, double* duration) {
    long long from = client_output_size(client);
    pthread_mutex_lock(&client->lock);
    int sent = client_post_locked(client, 1, command, strlen(command) + 1, client->sendTimeoutMs);
    pthread_mutex_unlock(&client->lock);
    if (sent < 0)
        return -1;
    char reply[SOUND_MESSAGE_SIZE];
    if (client_receive(client, reply, sizeof reply, timeoutMs) < 0) {
        char why[sizeof client->error];
        memcpy(why, client->error, sizeof why);
        client_fail(client, "no answer to the registration of %s: %s", name, why);
        return -2;
    }
    int answered = -1;
    float seconds = 0.0f;
    if (sscanf(reply, "REGS %d %f", &answered, &seconds) != 2 || answered != slot) {
        client_fail(client, "the server answered \"%s\" to the registration of %s into slot %d", reply, name,
                    slot);
        return -1;
    }
    // The server answers a file it could not open like a 1 s one; only its message tells them apart. It is
    // printed before the reply is sent.
    char said[4096];
    client_output_read(client, from, client_output_size(client), said, sizeof said);
    if (client_output_registration_failed(said)) {
        char condensed[sizeof client->error];
        client_condense(said, condensed, sizeof condensed);
        client_fail(client, "the server could not register %s: %s", name, condensed);
        return -1;
    }
    *duration = seconds;
    return 0;
}

}  // namespace

int client_register(SoundClient* client, int slot, const char* name, int loop, float pitch, int timeoutMs,
                    SoundClientSound* sound) {
    if (!client_slot_valid(client, slot) || !client_timeout_valid(client, "client_register", timeoutMs))
        return -1;
    if (!name || !name[0]) {
        client_fail(client, "no file name to register");
        return -1;
    }
    if (!client_pitch_honoured(pitch)) {
        client_fail(client,
                    "the server cannot play at pitch %g (it reads %f; it plays pitches from %g to %d)",
                    static_cast<double>(pitch), static_cast<double>(client_pitch_as_read(pitch)),
                    SOUND_PITCH_FLOOR, SOUND_PLAY_RATE);
        return -1;
    }
    if (access(name, R_OK) != 0) {
        client_fail(client, "cannot read %s: %s", name, strerror(errno));
        return -1;
    }
    char tail[128];
    snprintf(tail, sizeof tail, " %d %d %f 0 0", slot, loop ? 1 : 0, static_cast<double>(pitch));
    // "REGS " + name + tail + NUL within one message.
    size_t room = SOUND_MESSAGE_SIZE - 5 - strlen(tail) - 1;
    char link[PATH_MAX] = "";
    const char* sent = name;
    if (!client_name_travels(name, room)) {
        if (client_name_link(client, name, slot, link, sizeof link) < 0)
            return -1;
        sent = link;
    }
    char command[SOUND_MESSAGE_SIZE];
    int length = snprintf(command, sizeof command, "REGS %s%s", sent, tail);
    if (length < 0 || length >= static_cast<int>(sizeof command)) {
        // Only a link path in a folder with a very long name can get here.
        client_fail(client, "the name %s does not fit a command", sent);
        if (link[0])
            unlink(link);
        return -1;
    }
    double duration = 0.0;
    int r = client_register_exchange(client, name, command, slot, timeoutMs, &duration);
    // Once answered the file is converted and the link serves no more; unanswered, the server may still
    // be reading it, and client_close removes it.
    if (link[0] && (r != -2 || client->serverPid <= 0))
        unlink(link);
    if (r < 0)
        return -1;
    pthread_mutex_lock(&client->lock);
    // A fresh source starts silent and centred; the clock repeats what the server now holds.
    client->slots[slot].amplitude = 0.0f;
    client->slots[slot].balance = 0.5f;
    client_playing_registered_locked(client, slot, loop, client_play_seconds(duration, pitch));
    pthread_mutex_unlock(&client->lock);
    if (sound) {
        sound->fileSeconds = duration;
        sound->playSeconds = client_play_seconds(duration, pitch);
    }
    return 0;
}

int client_switch(SoundClient* client, int slot, int on) {
    if (!client_slot_valid(client, slot))
        return -1;
    pthread_mutex_lock(&client->lock);
    int r = client_command_locked(client, "ACTV %d %d", slot, on ? 1 : 0);
    pthread_mutex_unlock(&client->lock);
    return r;
}

int client_set_amplitude(SoundClient* client, int slot, float amplitude, float balance) {
    if (!client_level_valid(client, slot, amplitude, balance))
        return -1;
    pthread_mutex_lock(&client->lock);
    int r = client_command_locked(client, "AMPL %d %f %f 0", slot, static_cast<double>(amplitude),
                                  static_cast<double>(balance));
    pthread_mutex_unlock(&client->lock);
    return r;
}

int client_start_sounds(SoundClient* client, const SoundClientLevel* sounds, int count) {
    if (count <= 0 || !sounds) {
        client_fail(client, "no sounds to start");
        return -1;
    }
    for (int i = 0; i < count; i++)
        if (!client_level_valid(client, sounds[i].slot, sounds[i].amplitude, sounds[i].balance))
            return -1;
    // Every block lowers the amplitude of every switched-on slot, and on an empty device each "AMPL"
    // renders a block: slots switched on one by one, or refreshed one by one after, would start at a
    // fraction of their level. So: off, the amplitudes set while off, three rounds that fill the device with
    // silence, all on at once, and a round that holds the levels. The clock waits for the lock meanwhile.
    pthread_mutex_lock(&client->lock);
    int r = 0;
    for (int i = 0; r == 0 && i < count; i++)
        if (client->slots[sounds[i].slot].on)
            r = client_command_locked(client, "ACTV %d 0", sounds[i].slot);
    for (int round = 0; round < 4 && r == 0; round++) {
        for (int i = 0; r == 0 && i < count; i++)
            r = client_command_locked(client, "AMPL %d %f %f 0", sounds[i].slot,
                                      static_cast<double>(sounds[i].amplitude),
                                      static_cast<double>(sounds[i].balance));
        for (int i = 0; round == 2 && r == 0 && i < count; i++)
            r = client_command_locked(client, "ACTV %d 1", sounds[i].slot);
    }
    pthread_mutex_unlock(&client->lock);
    return r;
}
