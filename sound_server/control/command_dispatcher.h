// Interprets the command text just received into msg: "REGS", "AMPL" and "ACTV".
#pragma once

void processCommand();
