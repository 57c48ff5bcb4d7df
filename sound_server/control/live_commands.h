// The live way's commands: "AMPL" and "ACTV" set the mixer's targets at once (or are kept for a slot whose
// registration is still to answer), "REGS" starts a registration, "QUIT" ends the server.
#pragma once

// Handles the message just received into msg.
void liveCommandTake();
// Applies what the registrations answered since the last call left for their slots: the level and switch
// kept while they converted.
void liveCommandsApplyInstalled();
