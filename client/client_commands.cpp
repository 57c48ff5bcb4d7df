// Typed commands: switching, loudness, and starting several sounds cleanly.
#include <cstdio>
#include <cstdlib>

#include "client_internal.h"

int client_switch(SoundClient* client, int slot, int on) {
    if (!client_slot_valid(client, slot))
        return SOUND_INVALID;
    pthread_mutex_lock(&client->lock);
    int r = client_command_locked(client, "ACTV %d %d", slot, on ? 1 : 0);
    pthread_mutex_unlock(&client->lock);
    return r;
}

namespace {

// The value as the server reads it back from the command's "%f" text, as the slot table records it.
float commands_as_sent(float value) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return strtof(text, nullptr);
}

// The live way's server holds what it was sent: the same level again (as the text carries it) is only worth
// sending once the slot is due for a refresh. In the exact way every "AMPL" also drives the output, so each
// one goes out.
bool commands_level_unchanged_locked(SoundClient* client, int slot, float amplitude, float balance) {
    const SoundClientSlot& sent = client->slots[slot];
    return client->live && sent.amplitude == commands_as_sent(amplitude) &&
           sent.balance == commands_as_sent(balance) &&
           client_now_ms() - sent.refreshedMs < SOUND_LIVE_REFRESH_MS;
}

}  // namespace

int client_set_amplitude(SoundClient* client, int slot, float amplitude, float balance) {
    if (!client_level_valid(client, slot, amplitude, balance))
        return SOUND_INVALID;
    pthread_mutex_lock(&client->lock);
    int r = commands_level_unchanged_locked(client, slot, amplitude, balance)
                ? 0
                : client_command_locked(client, "AMPL %d %f %f 0", slot, static_cast<double>(amplitude),
                                        static_cast<double>(balance));
    pthread_mutex_unlock(&client->lock);
    return r;
}

int client_start_sounds(SoundClient* client, const SoundClientLevel* sounds, int count) {
    if (count <= 0 || !sounds) {
        client_fail(client, "no sounds to start");
        return SOUND_INVALID;
    }
    for (int i = 0; i < count; i++)
        if (!client_level_valid(client, sounds[i].slot, sounds[i].amplitude, sounds[i].balance))
            return SOUND_INVALID;
    // Every block lowers the amplitude of every switched-on slot, and on an empty device each "AMPL"
    // renders a block: slots switched on one by one, or refreshed one by one after, would start at a
    // fraction of their level. So: off, the amplitudes set while off, three rounds that fill the device with
    // silence, all on at once, and a round that holds the levels. The clock waits for the lock meanwhile.
    pthread_mutex_lock(&client->lock);
    int r = 0;
    // The live way's server holds each level and starts a slot from silence at its first block: the levels,
    // then all on together.
    if (client->live) {
        for (int i = 0; r == 0 && i < count; i++)
            r = client_command_locked(client, "AMPL %d %f %f 0", sounds[i].slot,
                                      static_cast<double>(sounds[i].amplitude),
                                      static_cast<double>(sounds[i].balance));
        for (int i = 0; r == 0 && i < count; i++)
            r = client_command_locked(client, "ACTV %d 1", sounds[i].slot);
        pthread_mutex_unlock(&client->lock);
        return r;
    }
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
