// The live way's "REGS": the file converted at the rate the device took (over the pitch), in the
// foreground, while the server goes on rendering and taking the commands that do not wait for the reply.
#pragma once

// Registers the "REGS" text in msg and answers it.
void liveRegsTake();
// The slot being converted, or -1.
int liveRegsConverting();
