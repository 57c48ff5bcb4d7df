// Command dispatcher: selects "REGS", "AMPL" or "ACTV" by the first four bytes of the received text.
#include "control/command_dispatcher.h"

// The protocol's commands are joined here once the sources, the output and the runner are in place; until
// then every text is one the dispatcher does not know, which gets no reply and has no effect.
void processCommand() {}
