// The OSS device "/dev/dsp": opening, configuring and output pacing.
#include "output/sound_device.h"

int dspFd = -1;
int dspBits = 16;
int dspChannels = 2;
int64_t dspRate = 22050;
int firstBlock = -1;
int blockBytes = 0;
int freeAtOpen = 0;
int freeNow = 0;

// Without a device opened the server runs silently; opening and pacing join here with the mixer.
void SoundEngine::open() {}

void pumpOutput() {}
