// Sample arithmetic of the block mixer: scaling a chunk of 16-bit samples by a slot's amplitude and balance
// and adding it into the mix with saturation. No I/O, no state.
#pragma once
#include <cstdint>

// Adds n little-endian 16-bit samples from chunk into out[0..n-1]. Sample i counts from the start of the
// chunk: even samples are scaled by 2 x balance, odd ones by 200 - 2 x balance, both over 50 x max(100 -
// amplitude, 1), multiplying by 100, dividing by the divisor, multiplying by the factor and dividing by 5000,
// each division truncating toward zero; every sum is clipped to -32768..32767.
void mixAddChunk(int16_t* out, const unsigned char* chunk, int n, int32_t amplitude, int32_t balance);
