// The OSS device "/dev/dsp": opening, configuring and output pacing.
#include "output/sound_device.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "output/block_mixer.h"

int dspFd = -1;
int dspBits = 16;
int dspChannels = 2;
int64_t dspRate = 22050;  // the device reads and writes the int in the low 32 bits
int firstBlock = -1;
int blockBytes = 0;
int freeAtOpen = 0;
int freeNow = 0;

// 48 fragments of 2^8 = 256 bytes: three 4096-byte blocks.
constexpr int kFragmentRequest = 0x300008;
constexpr int kBlockBytes = 4096;

// Free bytes that the device reports, or -1 when it refuses the request.
static int device_freeSpace(int fd, int* bytes) {
    audio_buf_info info;
    memset(&info, 0, sizeof info);
    int result = ioctl(fd, SNDCTL_DSP_GETOSPACE, &info);
    *bytes = info.bytes;
    return result;
}

void SoundEngine::open() {
    dspFd = ::open("/dev/dsp", O_WRONLY | O_NONBLOCK);
    if (dspFd == -1) {
        puts("Zuvelon::SoundEngine::open /dev/dsp problem (is something else using it?)");
        return;
    }
    int fragment = kFragmentRequest;
    if (ioctl(dspFd, SNDCTL_DSP_SETFRAGMENT, &fragment) == -1) {
        puts("ioctl set fragment problem");
        dspFd = -1;
        return;
    }
    // From here on every step runs, on -1 once one has failed, and reports its own failure.
    if (device_freeSpace(dspFd, &freeAtOpen) < 0) {
        puts("error, SNDCTL_DSP_GETOSPACE");
        dspFd = -1;
    }
    if (ioctl(dspFd, SNDCTL_DSP_SETFMT, &dspBits) < 0) {
        printf("unable to set DSP bit size to %d\n", dspBits);
        dspFd = -1;
    }
    if (ioctl(dspFd, SNDCTL_DSP_STEREO, &dspChannels) < 0) {
        printf("unable to set mono/stereo mode to %d\n", dspChannels);
        dspFd = -1;
    }
    if (ioctl(dspFd, SNDCTL_DSP_SPEED, &dspRate) < 0) {
        printf("unable to set DSP sampling rate to %ld\n", static_cast<long>(dspRate));
        dspFd = -1;
    }
}

void pumpOutput() {
    if (dspFd == -1)
        return;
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
    if (device_freeSpace(dspFd, &freeNow) < 0) {
        puts("error, SNDCTL_DSP_GETOSPACE");
        dspFd = -1;
    }
}
