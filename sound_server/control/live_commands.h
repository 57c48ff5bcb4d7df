// The live way's commands: "AMPL" and "ACTV" set the mixer's targets at once, "REGS" registers, "QUIT" ends
// the server; a command that names a slot whose registration is still to answer (and any "REGS" or "QUIT"
// while one is) is kept, and taken behind it in the order sent.
#pragma once

// Handles the message just received into msg: at once, or kept.
void liveCommandOffer();
// Takes the kept commands in order while no conversion runs.
void liveCommandsTakeKept();
// True while no further message should be received: the store of kept commands is full, or holds "QUIT".
bool liveCommandsFull();
// Nothing kept.
void liveCommandsReset();
