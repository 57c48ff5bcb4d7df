// The live way's output clock: at each look the device's backlog decides how many blocks to render, so that
// a new level or a switch is heard after at most the few blocks kept queued.
#include "output/live_pacing.h"

#include <cstdint>

#include "output/live_device.h"
#include "output/live_mixer.h"
#include "output/sound_device.h"

namespace {

// Fragments of 2^10 = 1024 bytes (256 frames, one block at 48000 Hz); the count bounds the buffer an OSS
// emulation keeps. Through PulseAudio's emulation 16 of them and the depth of 4 blocks gave 12-19 ms from a
// level's command to its first sample heard, and no gap with the server's two processors busy; 8 fragments
// were as quick through PulseAudio but left gaps of one 5.3 ms period through PipeWire's server, which
// sizes its period and buffer by them.
constexpr int kFragmentSizeLog2 = 10;
constexpr int kFragmentCount = 16;

// The largest block: kLiveBlockFrames at the highest rate a device may give.
constexpr int kMaxBlockFrames = kLiveBlockFrames * 4;
int16_t block[kMaxBlockFrames * 2];

}  // namespace

int livePacingFragmentRequest() {
    return (kFragmentCount << 16) | kFragmentSizeLog2;
}

int livePacingBlockFrames() {
    int rate = liveRate > 0 ? liveRate : 48000;
    int frames = (kLiveBlockFrames * rate + 24000) / 48000;
    if (frames < 16)
        frames = 16;
    return frames > kMaxBlockFrames ? kMaxBlockFrames : frames;
}

int livePacingStep() {
    if (dspFd == -1)
        return kLiveTickMs;
    // The rest of a block the device took only in part goes before anything new.
    if (!liveDeviceFlush())
        return 1;
    int queued = liveDeviceQueued();
    if (queued < 0)
        return kLiveTickMs;
    int frames = livePacingBlockFrames();
    int blockBytes = frames * 4;
    int target = kLiveDepthBlocks * blockBytes;
    // At most the whole depth per look: a device whose figures say it never fills gets no flood.
    for (int n = 0; n < kLiveDepthBlocks && queued + blockBytes <= target; n++) {
        liveMixBlock(block, frames);
        bool taken = liveDeviceWrite(block, static_cast<size_t>(blockBytes));
        queued += blockBytes;
        if (!taken)
            return 1;
    }
    // Sleep until about one block has drained below the depth, at most a tick.
    int bytesPerMs = liveRate * 4 / 1000;
    int spare = queued + blockBytes - target;
    int ms = bytesPerMs > 0 ? spare / bytesPerMs : kLiveTickMs;
    return ms < 1 ? 1 : (ms > kLiveTickMs ? kLiveTickMs : ms);
}
