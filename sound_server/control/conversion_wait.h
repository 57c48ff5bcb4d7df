// The waits for a "REGS" command's converters: the device is kept fed meanwhile, and the commands that cannot
// tell the difference are taken at once; the first that could is held until the registration has answered.
#pragma once

// From here until conversionEnd, every foreground program of the command runner is waited for this way:
// "AMPL" and "ACTV" for slots other than slot are taken as they come, and the blocks the device needs are
// rendered while a slot is heard. Receiving stops at the first other command, which is held.
void conversionBegin(int slot);
void conversionEnd();

// The files of the program about to be waited for (nullptr: none): while it runs, each tick checks them
// against the bounds of control/conversion_bounds.h and ends the program (SIGKILL) once it passed one,
// which watch->passed then tells.
struct ConversionWatch;
void conversionWatchFiles(ConversionWatch* watch);

// After the registration's reply: puts a held command into msg as if it had just been received, and returns
// true; false when none is held.
bool conversionTakeHeld();

// Start-up state: nothing held, no conversion.
void conversionReset();
