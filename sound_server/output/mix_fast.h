// Fast form of the block mixer's sample arithmetic: the same output as mix_addChunk, sample for sample,
// with the two divisions replaced by exact multiply-and-shift steps that the compiler can vectorise.
#pragma once
#include <cstdint>

// Balances for which the fast steps are exact (|factor| <= 1249); others go to mix_addChunk.
constexpr int32_t kFastBalanceLow = -524;
constexpr int32_t kFastBalanceHigh = 624;

// Exactly what mix_addChunk(out, chunk, n, amplitude, balance) does, for every input.
void mix_addChunkFast(int16_t* out, const unsigned char* chunk, int n, int32_t amplitude, int32_t balance);
