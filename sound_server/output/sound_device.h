// The OSS device "/dev/dsp": opening and configuring it, and pacing output by its free space.
#pragma once
#include <cstdint>

namespace SoundEngine {
void open();
}

void pumpOutput();

extern int dspFd;  // -1 whenever there is no usable device
extern int dspBits;
extern int dspChannels;
extern int64_t dspRate;
extern int firstBlock;
extern int blockBytes;
extern int freeAtOpen;
extern int freeNow;
