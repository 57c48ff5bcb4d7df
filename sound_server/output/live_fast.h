// Fast form of the live mixer's sample arithmetic: the same sums as liveAddGlide, sample for sample, with
// the glide's gains carried from frame to frame and the products taken several at a time.
#pragma once
#include <cstdint>

#include "output/live_arithmetic.h"
#include "output/mix_fast.h"

// Exactly what liveAddGlide(mix, chunk, n, first, glide) does, with the build of the inner loop for the
// best instruction set the processor has.
void liveAddGlideFast(int32_t* mix, const unsigned char* chunk, int n, int first, const LiveGlide& glide);
// The same with a chosen build, so that tests reach each one: kMixFastBaseline, kMixFastSse41, kMixFastAvx2
// (each falling back to the best the processor has below it) or kMixFastBest.
void liveAddGlideFastAt(int level, int32_t* mix, const unsigned char* chunk, int n, int first,
                        const LiveGlide& glide);
