// The OSS device "/dev/dsp": opening and configuring it, its free space and the writing of blocks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace SoundEngine {
void open();
}

// Free bytes that the device reports, into bytes. A refused request prints why and leaves no usable device.
void deviceMeasureFreeSpace(int* bytes);
// Writes one block (0..8192 bytes). A block that the non-blocking device refuses whole, having no room for it
// at this moment, is held for deviceWriteHeld; of a block it takes in part, the rest is lost.
void deviceWrite(const void* data, size_t bytes);
// True while a refused block is held.
bool deviceHoldsBlock();
// Offers the held block again: held on while the device refuses it whole, let go once it took any of it or
// failed otherwise.
void deviceWriteHeld();
// Lets go of a held block unwritten.
void deviceDropHeld();
// No block held and no free space measured at an open; the descriptor stays whoever's it is.
void deviceReset();

extern int dspFd;  // -1 whenever there is no usable device
// Free bytes measured when the device was opened: the figure of an empty device.
extern int freeAtOpen;
