// The device of the live way: "/dev/dsp" asked for 48000 Hz and taken at the rate it gives, in small
// fragments, written without losing a byte of a block it takes only in part or refuses.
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
// Offers bytes to the device behind what it has not taken yet (at most kLiveDevicePendingLimit in all; the
// caller renders no more than fits); what it does not take now waits for the next offer. A device that
// refuses a small rest takes it with the next block. True when nothing waits.
bool liveDeviceWrite(const void* data, size_t bytes);
// Offers what waits, in one write; true when nothing waits any more.
bool liveDeviceFlush();
// Bytes rendered that the device has not taken yet.
size_t liveDevicePending();
// Nothing waits, no rate taken; the descriptor stays whoever's it is.
void liveDeviceReset();

// The most that may wait for the device: four blocks at the highest rate.
constexpr size_t kLiveDevicePendingLimit = 16384;
