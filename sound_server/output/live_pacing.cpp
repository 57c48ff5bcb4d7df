// The live way's output clock: at each look the device's backlog decides how many blocks to render, so that
// a new level or a switch is heard after at most the few blocks kept queued.
#include "output/live_pacing.h"

#include <cstdint>
#include <time.h>

#include "output/live_device.h"
#include "output/live_mixer.h"
#include "output/sound_device.h"

namespace {

// Fragments of 2^10 = 1024 bytes (256 frames, one block at 48000 Hz); the count bounds the buffer an OSS
// emulation keeps (16 blocks, more than the depth kept). Through PulseAudio's emulation 16 of them and the
// depth of 6 blocks gave 21-34 ms from a level's command to its first sample heard; 8 fragments
// were as quick through PulseAudio but left gaps of one 5.3 ms period through PipeWire's server, which
// sizes its period and buffer by them.
constexpr int kFragmentSizeLog2 = 10;
constexpr int kFragmentCount = 16;

// The largest block: kLiveBlockFrames at the highest rate a device may give; a write carries up to the whole
// depth of them.
constexpr int kMaxBlockFrames = kLiveBlockFrames * 4;
int16_t blocks[kMaxBlockFrames * 2 * kLiveDepthBlocks];

// Before this time (monotonic microseconds) the device needs no blocks: its free space is not asked. Blocks
// due within the margin are rendered at once, so that a look at the time they are due finds them due.
long long quietUntilUs = 0;
constexpr long long kLookMarginUs = 500;
// A device that takes nothing now is offered the rest again this soon.
constexpr int kRetryUs = 1000;

int livePacingSleep(long long us) {
    if (us < 1)
        return 1;
    return us > kLiveLongestSleepUs ? kLiveLongestSleepUs : static_cast<int>(us);
}

long long livePacingNowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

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
        return kLiveLongestSleepUs;
    // What the device left of earlier blocks goes first; it counts as queued.
    bool waiting = !liveDeviceFlush();
    long long now = livePacingNowUs();
    // Asking an emulation for its free space costs a lock shared with its thread: asked only once the time
    // the device plays at says blocks are due.
    if (now < quietUntilUs)
        return livePacingSleep(waiting ? kRetryUs : quietUntilUs - now);
    int queued = liveDeviceQueued();
    if (queued < 0)
        return kLiveLongestSleepUs;
    int frames = livePacingBlockFrames();
    int blockBytes = frames * 4;
    long long bytesPerSecond = static_cast<long long>(liveRate) * 4;
    long long marginBytes = bytesPerSecond * kLookMarginUs / 1000000;
    long long target = static_cast<long long>(kLiveDepthBlocks) * blockBytes;
    long long ahead = queued + static_cast<long long>(liveDevicePending());
    long long batch = static_cast<long long>(kLiveBlocksPerWrite) * blockBytes;
    // Blocks go out kLiveBlocksPerWrite at a time (the whole depth at most, for a device whose figures say
    // it never fills), in one write: every write wakes the emulation's thread.
    int n = 0;
    if (ahead + batch <= target + marginBytes)
        while (n < kLiveDepthBlocks && ahead + blockBytes <= target + marginBytes &&
               liveDevicePending() + static_cast<size_t>((n + 1) * blockBytes) <= kLiveDevicePendingLimit) {
            liveMixBlock(blocks + static_cast<size_t>(n) * frames * 2, frames);
            ahead += blockBytes;
            n++;
        }
    if (n > 0)
        waiting = !liveDeviceWrite(blocks, static_cast<size_t>(n) * blockBytes);
    // Until the device has drained a batch below the depth.
    long long spare = ahead + batch - target;
    long long quietUs = bytesPerSecond > 0 ? spare * 1000000 / bytesPerSecond - kLookMarginUs : 0;
    quietUntilUs = now + (quietUs > 0 ? quietUs : 0);
    return livePacingSleep(waiting || quietUs <= 0 ? kRetryUs : quietUs);
}

void livePacingReset() {
    quietUntilUs = 0;
}
