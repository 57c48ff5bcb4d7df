// The live way's "REGS": read as the exact way reads it, converted at the rate the device took over the
// pitch, in the background (control/live_conversion.h).
#pragma once

// Starts the registration of the "REGS" text of length bytes; a command whose numbers cannot be read is
// answered at once, registering nothing.
void liveRegsTake(const char* text, int length);
