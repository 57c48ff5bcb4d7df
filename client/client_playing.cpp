// What plays, as far as the library can tell from what it sent: which slots are on, how far each sound has
// played by the pace of the server's blocks (the exact way) or its own clock (the live way), when a one-shot
// sound ends; and free slots for the caller.
#include <cmath>

#include "client_internal.h"

namespace {

const double playingBlockMs = 1000.0 * SOUND_BLOCK_FRAMES / SOUND_PLAY_RATE;

// How long after its latest "AMPL" a slot is still streamed: each block lowers its amplitude by 5
// hundredths, and it plays while that is above 0.
long long playing_fading_ms(const SoundClientTrack* track) {
    long long blocks = (static_cast<long long>(track->level) + 4) / 5;
    return static_cast<long long>(std::ceil(static_cast<double>(blocks) * playingBlockMs));
}

// Blocks the server mixes of one pass: its frames, the last block in part. The live way's blocks are a few
// milliseconds: it ends with its last frame.
double playing_pass_ms(const SoundClient* client, const SoundClientTrack* track) {
    if (client->live)
        return 1000.0 * track->playSeconds;
    long long frames = std::llround(track->playSeconds * SOUND_PLAY_RATE);
    long long blocks = (frames + SOUND_BLOCK_FRAMES - 1) / SOUND_BLOCK_FRAMES;
    return static_cast<double>(blocks) * playingBlockMs;
}

// How long after the latest refresh the live way's server still plays a slot: it holds the level for
// SOUND_LIVE_HOLD_MS, then glides it to silence over SOUND_LIVE_ABANDON_FADE_MS.
const long long playingLiveHeardMs = SOUND_LIVE_HOLD_MS + SOUND_LIVE_ABANDON_FADE_MS;

// Whether the live way's server plays the slot's level: an amplitude above 0 (as the text carried it); at 0
// the slot glides to silence within a block and its sound waits, as the exact way pauses it.
bool playing_live_heard_locked(const SoundClient* client, int slot) {
    return client->slots[slot].amplitude > 0.0f;
}

// Brings the played time up to now. In the exact way a slot plays while it is on and its amplitude as the
// server holds it is above 0: refreshed by the clock, or lowered by 5 hundredths a block since the latest
// "AMPL". In the live way the server's own clock plays every switched-on slot whose level is above 0 until
// it gives the slot up: once faded to silence its sound waits there for the next "AMPL". A one-shot stops
// at its end.
void playing_advance_locked(SoundClient* client, int slot, long long now) {
    SoundClientTrack* track = &client->tracks[slot];
    bool plays =
        client->slots[slot].on && (client->live ? playing_live_heard_locked(client, slot) : track->level > 0);
    if (plays && now > track->markMs) {
        long long until = now;
        if (!client->clock && !client->live) {
            long long fading = playing_fading_ms(track);
            if (track->lastLevelMs + fading < until)
                until = track->lastLevelMs + fading;
        }
        if (!client->clock && client->live && client->slots[slot].refreshedMs + playingLiveHeardMs < until)
            until = client->slots[slot].refreshedMs + playingLiveHeardMs;
        if (until > track->markMs)
            track->playedMs += static_cast<double>(until - track->markMs);
        // A one-shot that has played to its end plays nothing more; a sound the library knows no length of
        // (not registered through it) is counted on.
        if (track->registered && !track->loop) {
            double pass = playing_pass_ms(client, track);
            if (track->playedMs > pass)
                track->playedMs = pass;
        }
    }
    track->markMs = now;
}

}  // namespace

void client_playing_init(SoundClient* client) {
    for (SoundClientTrack& track : client->tracks)
        track = SoundClientTrack{0, 0, 0, 0.0, 0, 0, 0, 0.0};
}

void client_playing_switched_locked(SoundClient* client, int slot, int on) {
    long long now = client_now_ms();
    playing_advance_locked(client, slot, now);
    SoundClientTrack* track = &client->tracks[slot];
    if (on) {
        // The server starts the sound from its beginning.
        track->playedMs = 0.0;
        track->inUse = 1;
    }
}

void client_playing_level_locked(SoundClient* client, int slot, float amplitude) {
    long long now = client_now_ms();
    playing_advance_locked(client, slot, now);
    client->tracks[slot].level = client_hundredths_as_read(amplitude);
    client->tracks[slot].lastLevelMs = now;
}

void client_playing_registered_locked(SoundClient* client, int slot, int loop, double playSeconds,
                                      bool levelKept) {
    long long now = client_now_ms();
    playing_advance_locked(client, slot, now);
    SoundClientTrack* track = &client->tracks[slot];
    // A fresh source: silent until its first "AMPL", and started anew when it plays.
    track->inUse = 1;
    track->registered = 1;
    track->loop = loop ? 1 : 0;
    track->playSeconds = playSeconds;
    if (!levelKept) {
        track->level = 0;
        track->lastLevelMs = now;
    }
    track->playedMs = 0.0;
}

int client_playing(SoundClient* client, int slot, SoundClientPlaying* out) {
    if (!client_slot_valid(client, slot))
        return SOUND_INVALID;
    if (!out) {
        client_fail(client, "client_playing needs a result to fill");
        return SOUND_INVALID;
    }
    pthread_mutex_lock(&client->lock);
    long long now = client_now_ms();
    playing_advance_locked(client, slot, now);
    const SoundClientTrack* track = &client->tracks[slot];
    out->on = client->slots[slot].on;
    out->playedSeconds = track->playedMs / 1000.0;
    out->remainingSeconds = -1.0;
    out->ended = 0;
    if (track->registered && !track->loop) {
        double left = playing_pass_ms(client, track) - track->playedMs;
        out->ended = out->on && left <= 0.0;
        out->remainingSeconds = left > 0.0 ? left / 1000.0 : 0.0;
    }
    bool streamed;
    if (client->live)
        // Held at its level (above 0: heard) until the server gives it up.
        streamed = playing_live_heard_locked(client, slot) &&
                   (client->clock || now < client->slots[slot].refreshedMs + playingLiveHeardMs);
    else
        streamed = track->level > 0 && (client->clock || now < track->lastLevelMs + playing_fading_ms(track));
    out->streamed = out->on && !out->ended && streamed;
    pthread_mutex_unlock(&client->lock);
    return 0;
}

int client_slot_take(SoundClient* client) {
    pthread_mutex_lock(&client->lock);
    int found = -1;
    for (int i = 0; i < SOUND_SLOT_COUNT && found < 0; i++)
        if (!client->tracks[i].inUse && !client->slots[i].on)
            found = i;
    if (found >= 0)
        client->tracks[found].inUse = 1;
    pthread_mutex_unlock(&client->lock);
    if (found < 0) {
        client_fail(client, "all %d slots are in use (taken, registered or switched on)", SOUND_SLOT_COUNT);
        return SOUND_FAILED;
    }
    return found;
}

int client_slot_release(SoundClient* client, int slot) {
    if (!client_slot_valid(client, slot))
        return SOUND_INVALID;
    pthread_mutex_lock(&client->lock);
    int r = client->slots[slot].on && client->commandQueue >= 0
                ? client_command_locked(client, "ACTV %d 0", slot)
                : 0;
    if (r == 0)
        client->tracks[slot].inUse = 0;
    pthread_mutex_unlock(&client->lock);
    return r;
}
