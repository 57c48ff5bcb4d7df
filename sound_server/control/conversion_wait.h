// The wait for a "REGS" command's converter: the device is kept fed meanwhile, and the commands that cannot
// tell the difference are taken at once; the first that could is held until the registration has answered.
#pragma once
#include <sys/types.h>

// Waits until the converter child has ended (it is left to be reaped), taking "AMPL" and "ACTV" for slots
// other than slot as they come and rendering the blocks the device needs while a slot is heard. Stops
// receiving at the first other command, which it holds.
void conversionWait(pid_t child, int slot);

// After the registration's reply: puts a held command into msg as if it had just been received, and returns
// true; false when none is held.
bool conversionTakeHeld();

// Start-up state: nothing held.
void conversionDropHeld();
