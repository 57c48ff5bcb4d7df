// Output pacing: each "AMPL" command renders and writes a block only while the device holds at most two.
#pragma once

void pumpOutput();

extern int firstBlock;
extern int blockBytes;
extern int freeNow;
