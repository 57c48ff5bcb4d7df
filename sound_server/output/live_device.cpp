// The device of the live way: "/dev/dsp" asked for 48000 Hz and taken at the rate it gives, in small
// fragments, written without losing the rest of a block it takes only in part.
#include "output/live_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "output/live_pacing.h"
#include "output/output_emulation.h"
#include "output/sound_device.h"
#include "sound_protocol.h"

int liveRate = 0;
int liveFragments = 0;
int liveFragmentBytes = 0;

namespace {

// The rates the mixer and the converters can serve; a device that gives another is not used.
constexpr int kLiveRateLow = 8000;
constexpr int kLiveRateHigh = 192000;

// What the device has not taken yet, in order: the rest of a block it took in part, and the blocks after it.
unsigned char pending[kLiveDevicePendingLimit];
size_t pendingLength = 0;

bool liveRefusedNow(ssize_t written) {
    return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes from data as much as the device takes; the count taken, or -1 when the device failed otherwise.
ssize_t liveOffer(const unsigned char* data, size_t bytes) {
    ssize_t written = write(dspFd, data, bytes);
    if (written >= 0)
        return written;
    return liveRefusedNow(written) ? 0 : -1;
}

void liveGiveUp(const char* line) {
    puts(line);
    dspFd = -1;
    liveRate = 0;
}

}  // namespace

void liveDeviceReset() {
    pendingLength = 0;
    liveRate = 0;
    liveFragments = 0;
    liveFragmentBytes = 0;
}

void liveDeviceOpen() {
    emulationRestartForced();
    emulationGuardOpen();
    dspFd = ::open("/dev/dsp", O_WRONLY | O_NONBLOCK);
    if (dspFd == -1) {
        int openError = errno;
        emulationGuardEnd();
        emulationRestartFound(openError);
        emulationSayWhy(openError);
        puts(SOUND_SAYS_DEVICE_OPEN " (is something else using it?)");
        return;
    }
    // Asked before the format, as a device takes it only then; its count bounds what an emulation buffers.
    int fragment = emulationFragmentRequest(livePacingFragmentRequest());
    if (ioctl(dspFd, SNDCTL_DSP_SETFRAGMENT, &fragment) == -1) {
        emulationGuardEnd();
        liveGiveUp(SOUND_SAYS_DEVICE_FRAGMENT);
        return;
    }
    int bits = AFMT_S16_LE;
    if (ioctl(dspFd, SNDCTL_DSP_SETFMT, &bits) < 0 || bits != AFMT_S16_LE) {
        emulationGuardEnd();
        printf(SOUND_SAYS_DEVICE_BITS " to %d (the device gives %d)\n", AFMT_S16_LE, bits);
        dspFd = -1;
        return;
    }
    int channels = 2;
    if (ioctl(dspFd, SNDCTL_DSP_CHANNELS, &channels) < 0 || channels != 2) {
        emulationGuardEnd();
        printf(SOUND_SAYS_DEVICE_STEREO " mode to 2 channels (the device gives %d)\n", channels);
        dspFd = -1;
        return;
    }
    // Whatever rate comes back is the one played at: the converters write every file at it.
    int rate = SOUND_LIVE_ASKED_RATE;
    if (ioctl(dspFd, SNDCTL_DSP_SPEED, &rate) < 0 || rate < kLiveRateLow || rate > kLiveRateHigh) {
        emulationGuardEnd();
        printf(SOUND_SAYS_DEVICE_RATE " to %d (the device gives %d)\n", SOUND_LIVE_ASKED_RATE, rate);
        dspFd = -1;
        return;
    }
    audio_buf_info info;
    memset(&info, 0, sizeof info);
    if (ioctl(dspFd, SNDCTL_DSP_GETOSPACE, &info) < 0) {
        emulationGuardEnd();
        liveGiveUp(SOUND_SAYS_DEVICE_SPACE);
        return;
    }
    emulationGuardEnd();
    freeAtOpen = info.bytes;
    liveRate = rate;
    liveFragments = info.fragstotal;
    liveFragmentBytes = info.fragsize;
    emulationAnnounce();
}

int liveDeviceQueued() {
    if (dspFd == -1)
        return -1;
    int free = 0;
    deviceMeasureFreeSpace(&free);
    if (dspFd == -1) {
        liveRate = 0;
        return -1;
    }
    // The device's figures may be anything: never less than nothing queued.
    long long queued = static_cast<long long>(freeAtOpen) - free;
    return queued < 0 ? 0 : (queued > 1 << 30 ? 1 << 30 : static_cast<int>(queued));
}

size_t liveDevicePending() {
    return pendingLength;
}

bool liveDeviceFlush() {
    if (pendingLength == 0 || dspFd == -1) {
        pendingLength = 0;
        return true;
    }
    // One write a look: a device that took only part of it has no room for more now.
    ssize_t taken = liveOffer(pending, pendingLength);
    if (taken < 0) {
        // A failing device: what it holds back is lost, as a write's result was always ignored.
        pendingLength = 0;
        return true;
    }
    size_t rest = pendingLength - static_cast<size_t>(taken);
    memmove(pending, pending + taken, rest);
    pendingLength = rest;
    return rest == 0;
}

bool liveDeviceWrite(const void* data, size_t bytes) {
    if (bytes > sizeof pending - pendingLength)
        bytes = sizeof pending - pendingLength;
    memcpy(pending + pendingLength, data, bytes);
    pendingLength += bytes;
    return liveDeviceFlush();
}
