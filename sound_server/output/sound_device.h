// The OSS device "/dev/dsp": opening and configuring it, its free space and the writing of blocks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace SoundEngine {
void open();
}

// Free bytes that the device reports, into bytes. A refused request prints why and leaves no usable device.
void deviceMeasureFreeSpace(int* bytes);
// Writes one block; what the non-blocking device does not take is lost.
void deviceWrite(const void* data, size_t bytes);

extern int dspFd;  // -1 whenever there is no usable device
extern int dspBits;
extern int dspChannels;
extern int64_t dspRate;
// Free bytes measured when the device was opened: the figure of an empty device.
extern int freeAtOpen;
