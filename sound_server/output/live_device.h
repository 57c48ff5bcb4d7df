// The device of the live way: "/dev/dsp" asked for 48000 Hz and taken at the rate it gives, in small
// fragments, written without losing a byte of a block it takes only in part.
#pragma once
#include <cstddef>

// Frames per second the device took; 0 while there is no usable device.
extern int liveRate;
// The device's buffer as it reported it after the setup (fragments, their bytes).
extern int liveFragments;
extern int liveFragmentBytes;

// Opens and sets up the device once (the OSS emulations as for the exact way); without a usable device
// dspFd stays -1 and liveRate 0, after a message saying why.
void liveDeviceOpen();
// Bytes the device holds still to be played, or -1 (after a message) when it cannot tell: no usable device
// from then on.
int liveDeviceQueued();
// Offers bytes to the device, once liveDeviceFlush left nothing: what it does not take now is kept (at most
// kLiveDeviceMaxBlockBytes) for the next liveDeviceFlush. Returns true when all of it was taken.
bool liveDeviceWrite(const void* data, size_t bytes);
// Offers what a write left; true when nothing is left.
bool liveDeviceFlush();
// Nothing kept, no rate taken; the descriptor stays whoever's it is.
void liveDeviceReset();

// The largest block liveDeviceWrite keeps a rest of.
constexpr size_t kLiveDeviceMaxBlockBytes = 16384;
