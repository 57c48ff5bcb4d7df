// The live way's hold of levels: the time of each slot's latest refresh, and the abandon of a switched-on
// slot that has had none for the hold.
#include "control/live_hold.h"

#include <time.h>

#include "output/live_mixer.h"
#include "sources/source_table.h"
#include "sound_protocol.h"

namespace {

// When each slot was last refreshed; only a refreshed slot that is not abandoned yet is watched.
long long refreshedAt[kSlotCount];
bool watched[kSlotCount];

}  // namespace

long long liveNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void liveHoldRefresh(int slot, long long nowMs) {
    refreshedAt[slot] = nowMs;
    watched[slot] = true;
}

void liveHoldCheck(long long nowMs) {
    for (int i = 0; i < kSlotCount; i++) {
        // A slot switched off is silent already; switched on again, it is refreshed by that.
        if (!watched[i] || active[i] != 1 || nowMs - refreshedAt[i] < SOUND_LIVE_HOLD_MS)
            continue;
        watched[i] = false;
        liveMixerAbandon(i);
    }
}

void liveHoldReset() {
    for (int i = 0; i < kSlotCount; i++) {
        refreshedAt[i] = 0;
        watched[i] = false;
    }
}
