// Renders one block from the playing slots into mixBuffer and writes it to the device.
#pragma once
#include <cstdint>

constexpr int kMixSamples = 8192;
// Interleaved stereo, left first; a 4096-byte block uses the first 2048 samples.
extern int16_t mixBuffer[kMixSamples];

void mixBlock(int len);
// A silent mix buffer, as at start-up.
void mixerReset();
void streamSource(int slot, int len, int pos);
void addToStreaming(int slot, int bytes, int pos);
