// Fast form of the block mixer's sample arithmetic: the same output as mixAddChunk, sample for sample,
// with the two divisions replaced by exact multiply-and-shift steps that the compiler can vectorise.
#pragma once
#include <cstdint>

// Balances for which the fast steps are exact (|factor| <= 1249); others go to mixAddChunk.
constexpr int32_t kFastBalanceLow = -524;
constexpr int32_t kFastBalanceHigh = 624;

// Exactly what mixAddChunk(out, chunk, n, amplitude, balance) does, for every input, with the inner
// loop built for the best instruction set the processor has.
void mixAddChunkFast(int16_t* out, const unsigned char* chunk, int n, int32_t amplitude, int32_t balance);

// The same with a chosen build of the inner loop, so that tests reach each one: the x86-64 baseline, SSE4.1,
// AVX2 (each falling back to the best the processor has below it), or the best available.
constexpr int kMixFastBaseline = 0;
constexpr int kMixFastSse41 = 1;
constexpr int kMixFastAvx2 = 2;
constexpr int kMixFastBest = 3;
void mixAddChunkFastAt(int level, int16_t* out, const unsigned char* chunk, int n, int32_t amplitude,
                       int32_t balance);
