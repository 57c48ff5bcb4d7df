// Output pacing: the client's "AMPL" commands are the clock; a block is rendered only when the device's
// backlog at the last measurement was at most two blocks, and none while the device holds back a refused one.
#include "output/output_pacing.h"

#include <cstdint>
#include <cstring>

#include "output/block_mixer.h"
#include "sound_protocol.h"
#include "output/sound_device.h"

int firstBlock = -1;
int freeNow = 0;
// The size of every block, set with the first one.
static int blockBytes = 0;

constexpr int kBlockBytes = SOUND_BLOCK_BYTES;

void pacingReset() {
    firstBlock = -1;
    blockBytes = 0;
    freeNow = 0;
}

void pumpOutput() {
    if (dspFd == -1)
        return;
    // A block the device refused goes before anything new, and one write per call keeps the pace.
    if (deviceHoldsBlock()) {
        deviceWriteHeld();
        deviceMeasureFreeSpace(&freeNow);
        return;
    }
    bool render;
    if (firstBlock != 0) {
        firstBlock = 0;
        blockBytes = kBlockBytes;
        render = true;
    } else {
        // Bytes still queued at the last measurement; the device's figures may be anything.
        int64_t backlog = static_cast<int64_t>(freeAtOpen) - freeNow;
        render = backlog <= 2 * static_cast<int64_t>(blockBytes);
    }
    if (render) {
        memset(mixBuffer, 0, sizeof mixBuffer);
        mixBlock(blockBytes);
    }
    deviceMeasureFreeSpace(&freeNow);
}
