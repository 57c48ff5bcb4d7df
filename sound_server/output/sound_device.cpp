// The OSS device "/dev/dsp": opening, configuring, measuring its free space and writing to it.
#include "output/sound_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "output/output_emulation.h"
#include "sound_protocol.h"

int dspFd = -1;
int freeAtOpen = 0;

// What the device is asked for, by address: it may write back what it chose, which is kept as it came.
// Nothing outside the device's own file reads them.
static int dspBits = 16;
static int dspChannels = 2;
static int64_t dspRate = SOUND_PLAY_RATE;  // the device reads and writes the int in the low 32 bits

// 48 fragments of 2^8 = 256 bytes: three 4096-byte blocks.
constexpr int kFragmentRequest = 0x300008;

void deviceMeasureFreeSpace(int* bytes) {
    audio_buf_info info;
    memset(&info, 0, sizeof info);
    int result = ioctl(dspFd, SNDCTL_DSP_GETOSPACE, &info);
    *bytes = info.bytes;
    if (result < 0) {
        puts(SOUND_SAYS_DEVICE_SPACE);
        dspFd = -1;
    }
}

// The block the device last refused whole. An OSS emulation may refuse a write although its free space said
// there was room (its own thread has not yet passed on what it holds); without this the block, already mixed,
// would never be heard, and under load the first blocks of a sound went missing that way.
static unsigned char heldBlock[8192];
static size_t heldBytes = 0;

static bool deviceRefusedWhole(ssize_t written) {
    return written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void deviceWrite(const void* data, size_t bytes) {
    ssize_t written = write(dspFd, data, bytes);
    if (deviceRefusedWhole(written) && bytes <= sizeof heldBlock) {
        memcpy(heldBlock, data, bytes);
        heldBytes = bytes;
    }
}

bool deviceHoldsBlock() {
    return heldBytes > 0;
}

void deviceWriteHeld() {
    if (heldBytes == 0)
        return;
    if (dspFd != -1 && deviceRefusedWhole(write(dspFd, heldBlock, heldBytes)))
        return;
    heldBytes = 0;
}

void deviceDropHeld() {
    heldBytes = 0;
}

void deviceReset() {
    deviceDropHeld();
    freeAtOpen = 0;
}

void SoundEngine::open() {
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
    int fragment = emulationFragmentRequest(kFragmentRequest);
    if (ioctl(dspFd, SNDCTL_DSP_SETFRAGMENT, &fragment) == -1) {
        emulationGuardEnd();
        puts(SOUND_SAYS_DEVICE_FRAGMENT);
        dspFd = -1;
        return;
    }
    // From here on every step runs, on -1 once one has failed, and reports its own failure.
    deviceMeasureFreeSpace(&freeAtOpen);
    if (ioctl(dspFd, SNDCTL_DSP_SETFMT, &dspBits) < 0) {
        printf(SOUND_SAYS_DEVICE_BITS " to %d\n", dspBits);
        dspFd = -1;
    }
    if (ioctl(dspFd, SNDCTL_DSP_STEREO, &dspChannels) < 0) {
        printf(SOUND_SAYS_DEVICE_STEREO " mode to %d\n", dspChannels);
        dspFd = -1;
    }
    if (ioctl(dspFd, SNDCTL_DSP_SPEED, &dspRate) < 0) {
        printf(SOUND_SAYS_DEVICE_RATE " to %ld\n", static_cast<long>(dspRate));
        dspFd = -1;
    }
    emulationGuardEnd();
    if (dspFd != -1)
        emulationAnnounce();
}
