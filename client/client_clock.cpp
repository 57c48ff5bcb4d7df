// The output clock: in the exact way a thread that sends "AMPL" for every switched-on slot at a steady pace,
// so the server's device is fed whatever the pace of the caller's own commands; in the live way the same
// thread only refreshes the levels the server would otherwise give up; and that pace for a caller's rounds.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <time.h>

#include "client_internal.h"

struct SoundClientClock {
    SoundClient* client;
    pthread_t thread;
    int periodMs;
    int stop;  // under client->lock
};

namespace {

// One "AMPL" with the slot's latest values, one try: a full queue is left to the next round. False when it
// did not go out.
bool clock_send_level_locked(SoundClient* client, int i) {
    SoundClientSlot& slot = client->slots[i];
    struct {
        long mtype;
        char mtext[SOUND_MESSAGE_SIZE];
    } message;
    message.mtype = 1;
    int n = snprintf(message.mtext, sizeof message.mtext, "AMPL %d %f %f 0", i,
                     static_cast<double>(slot.amplitude), static_cast<double>(slot.balance));
    if (n < 0 || n >= static_cast<int>(sizeof message.mtext))
        return true;
    if (msgsnd(client->commandQueue, &message, static_cast<size_t>(n) + 1, IPC_NOWAIT) != 0)
        return false;
    slot.refreshedMs = client_now_ms();
    return true;
}

// A live round: the server holds each level by itself and only gives up a slot it has heard nothing of for a
// second; so only a switched-on slot that nothing was sent for lately is told its level again.
void clock_refresh_locked(SoundClient* client) {
    long long now = client_now_ms();
    for (int i = 0; i < SOUND_SLOT_COUNT; i++) {
        const SoundClientSlot& slot = client->slots[i];
        if (slot.on && now - slot.refreshedMs >= SOUND_LIVE_REFRESH_MS && !clock_send_level_locked(client, i))
            return;
    }
}

// One round under the held lock. A round waits while the server has not taken the one before (it is busy
// converting, or stopped): rounds piled up in the queue would only delay the caller's commands.
void clock_round_locked(SoundClient* client) {
    int on = 0;
    for (const SoundClientSlot& slot : client->slots)
        on += slot.on;
    if (on == 0)
        return;
    msqid_ds info;
    if (msgctl(client->commandQueue, IPC_STAT, &info) != 0 || info.msg_qnum > static_cast<msgqnum_t>(on))
        return;
    for (int i = 0; i < SOUND_SLOT_COUNT; i++) {
        const SoundClientSlot& slot = client->slots[i];
        // An "AMPL" for the slot under conversion would hold every later command in the server until the
        // answer, and the other sounds would fade meanwhile; the fresh source starts silent anyway.
        if (!slot.on || i == client->convertingSlot)
            continue;
        if (!clock_send_level_locked(client, i))
            return;
    }
}

// The next round's time; from now when the pace has fallen far behind.
void clock_advance(SoundClientPace* pace) {
    timespec* next = &pace->next;
    long long nsec = next->tv_nsec + pace->periodNs;
    next->tv_sec += static_cast<time_t>(nsec / 1000000000LL);
    next->tv_nsec = static_cast<long>(nsec % 1000000000LL);
    // A late round (a busy machine) is not made up for with a burst: the pace starts again from now.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - next->tv_sec) * 1000LL + (now.tv_nsec - next->tv_nsec) / 1000000 > 100)
        *next = now;
}

void* clock_run(void* arg) {
    SoundClientClock* clock = static_cast<SoundClientClock*>(arg);
    SoundClient* client = clock->client;
    SoundClientPace pace;
    client_pace_begin(&pace, clock->periodMs);
    for (;;) {
        pthread_mutex_lock(&client->lock);
        int stop = clock->stop;
        if (!stop && client->live)
            clock_refresh_locked(client);
        else if (!stop)
            clock_round_locked(client);
        pthread_mutex_unlock(&client->lock);
        if (stop)
            return nullptr;
        clock_advance(&pace);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &pace.next, nullptr) == EINTR) {
        }
    }
}

}  // namespace

void client_pace_begin(SoundClientPace* pace, int periodMs) {
    pace->periodMs = periodMs > 0 ? periodMs : SOUND_CLOCK_PERIOD_MS;
    pace->periodNs = pace->periodMs * 1000000LL;
    clock_gettime(CLOCK_MONOTONIC, &pace->next);
}

int client_pace_begin_rate(SoundClientPace* pace, double roundsPerSecond) {
    // From one a minute to a million a second: beyond either the pace means nothing a caller can keep.
    if (!(roundsPerSecond >= 1.0 / 60.0 && roundsPerSecond <= 1e6))
        return SOUND_INVALID;
    pace->periodNs = std::llround(1e9 / roundsPerSecond);
    long long ms = (pace->periodNs + 500000) / 1000000;
    pace->periodMs = ms < 1 ? 1 : ms > 60000 ? 60000 : static_cast<int>(ms);
    clock_gettime(CLOCK_MONOTONIC, &pace->next);
    return SOUND_OK;
}

int client_pace_wait(SoundClient* client, SoundClientPace* pace) {
    clock_advance(pace);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &pace->next, nullptr) == EINTR)
        if (client_stop_requested(client))
            break;
    if (client_stop_requested(client)) {
        client_fail(client, "interrupted");
        return SOUND_INTERRUPTED;
    }
    return SOUND_OK;
}

int client_clock_start(SoundClient* client, int periodMs) {
    if (client->clock)
        return 0;
    if (client->commandQueue < 0) {
        client_fail(client, "the output clock needs the queues and a server");
        return -1;
    }
    if (periodMs < 0 || periodMs > 40) {
        client_fail(client, "a clock period of %d ms would starve the device (at most 40 ms)", periodMs);
        return -1;
    }
    SoundClientClock* clock = static_cast<SoundClientClock*>(calloc(1, sizeof(SoundClientClock)));
    if (!clock) {
        client_fail(client, "out of memory");
        return -1;
    }
    clock->client = client;
    // The live way's server keeps its own time: the clock only has to refresh, four times a second.
    clock->periodMs = client->live ? SOUND_LIVE_REFRESH_MS : periodMs > 0 ? periodMs : SOUND_CLOCK_PERIOD_MS;
    clock->stop = 0;
    int err = pthread_create(&clock->thread, nullptr, clock_run, clock);
    if (err != 0) {
        free(clock);
        client_fail(client, "cannot start the output clock: %s", strerror(err));
        return -1;
    }
    client->clock = clock;
    return 0;
}

void client_clock_stop(SoundClient* client) {
    SoundClientClock* clock = client->clock;
    if (!clock)
        return;
    pthread_mutex_lock(&client->lock);
    clock->stop = 1;
    pthread_mutex_unlock(&client->lock);
    pthread_join(clock->thread, nullptr);
    free(clock);
    client->clock = nullptr;
}
