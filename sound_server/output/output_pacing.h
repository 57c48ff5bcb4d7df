// Output pacing: each "AMPL" command renders and writes a block only while the device holds at most two.
#pragma once

void pumpOutput();
// Before the first block again: nothing rendered, nothing measured.
void pacingReset();

// 0 once the first block was rendered, -1 before.
extern int firstBlock;
// Free bytes the device reported after the latest block.
extern int freeNow;
