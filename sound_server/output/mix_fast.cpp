// Fast sample arithmetic of the block mixer, exact to the reference in mix_arithmetic.cpp.
//
// The reference computes, per sample s (-32768..32767), with d = max(100 - amplitude, 1) and the factor F
// of the sample's channel:  w = trunc(trunc(100 s / d) x F / 5000),  then clip(out + w).
// Both truncations are symmetric, so with n = |s| (0..32768) and f = |F|:
//   a = floor(100 n / d)  (0..3276800),   c = floor(a f / 5000),   w = sign(s) sign(F) c.
// Step 1, d <= 3276800, l = ceil(log2 d) (0..22), K = 15 + l, m1 = ceil(100 2^K / d):
//   m1 = (100 2^K + t) / d with 0 <= t < d, so n m1 / 2^K = 100 n / d + n t / (d 2^K). Writing
//   100 n = q d + r (0 <= r < d), floor(n m1 / 2^K) = q as long as r + n t / 2^K < d, which holds
//   because n t / 2^K <= 32768 (d - 1) / 2^(15 + l) < 1. m1 < 100 2^16 + 1 < 2^23 (as 2^l < 2 d),
//   so n m1 < 2^38 fits 64 bits. For d > 3276800 every a is 0: the chunk adds nothing.
// Step 2, f <= 1249, m2 = ceil(f 2^34 / 5000) = (f 2^34 + u) / 5000 with 0 <= u < 5000:
//   writing a f = Q 5000 + r2, floor(a m2 / 2^34) = Q as long as r2 + a u / 2^34 < 5000, which holds
//   because a u <= 3276800 x 4999 < 2^34. m2 <= ceil(1249 2^34 / 5000) < 2^32 (1250 would reach 2^32),
//   so a m2 < 2^54, and c <= 818560, so out + w fits 32 bits before the clip.
// The AVX2 build takes two shorter ways, sixteen samples at a time, where they apply:
// Whole gains, where d divides 100 and G = (100 / d) F fits 16 bits (|G| <= 32767) for both channels: then
//   100 s / d is an integer, the first truncation changes nothing and w = trunc(s G / 5000). |s G| < 2^30 is
//   exact in 32 bits, and for x = |s G|, with M = ceil(2^43 / 5000) = (2^43 + 2792) / 5000, floor(x M / 2^43)
//   = floor(x / 5000) by the argument of step 1, as 2792 x < 2^43; x M < 2^61. One 64-bit multiply per
//   sample.
// Divided, for 2 <= d <= 1311: with x = 100 n <= 3276800 and M1 = ceil(2^32 / d) = (2^32 + t) / d, t < d,
//   a = floor(x M1 / 2^32), the product's upper half, because x t <= 3276800 x 1310 < 2^32; M1 <= 2^31, so
//   x M1 < 2^53. Step 2 as above.
// The reference's own arithmetic is exact in this whole range (32-bit where that cannot overflow,
// 64-bit beyond), so the two agree on every sample; tests/output compares them on random data.
#include "output/mix_fast.h"

#include <cstring>
#include <immintrin.h>

#include "output/mix_arithmetic.h"

namespace {

constexpr int64_t kLargestUsefulDivisor = 3276800;  // 100 x 32768
constexpr int kFactorShift = 34;
// Samples per pass: the intermediate arrays stay in the first-level cache.
constexpr int kPassSamples = 256;

struct FastPlan {
    uint32_t stepMultiplier;       // m1
    uint32_t stepShift;            // K
    uint32_t factorMultiplier[2];  // m2 for even and odd samples
    int32_t factorSign[2];         // -1 where the factor is negative, else 0
};

uint32_t fastFactorMultiplier(int64_t factor) {
    uint64_t f = static_cast<uint64_t>(factor < 0 ? -factor : factor);
    return static_cast<uint32_t>(((f << kFactorShift) + 4999) / 5000);
}

void fastPlan(FastPlan* plan, int64_t divisor, int64_t even, int64_t odd) {
    uint32_t l = 0;
    while ((int64_t{1} << l) < divisor)
        l++;
    plan->stepShift = 15 + l;
    uint64_t scaled = uint64_t{100} << plan->stepShift;
    plan->stepMultiplier =
        static_cast<uint32_t>((scaled + static_cast<uint64_t>(divisor) - 1) / static_cast<uint64_t>(divisor));
    plan->factorMultiplier[0] = fastFactorMultiplier(even);
    plan->factorMultiplier[1] = fastFactorMultiplier(odd);
    plan->factorSign[0] = even < 0 ? -1 : 0;
    plan->factorSign[1] = odd < 0 ? -1 : 0;
}

// At most kPassSamples samples; parity counts from the start of the chunk, so first is even. Inlined
// into one build per instruction set below, each vectorised for its own.
__attribute__((always_inline)) inline void fastPass(int16_t* __restrict out,
                                                    const unsigned char* __restrict chunk, int n,
                                                    const FastPlan& plan) {
    alignas(32) uint32_t quotient[kPassSamples];
    alignas(32) int32_t sign[kPassSamples];
    alignas(32) int32_t added[kPassSamples];
    const uint32_t m1 = plan.stepMultiplier;
    const uint32_t shift = plan.stepShift;
    for (int i = 0; i < n; i++) {
        int16_t sample;
        memcpy(&sample, chunk + 2 * i, sizeof sample);  // little-endian, as the host
        int32_t s = sample;
        int32_t negative = s >> 31;
        uint32_t magnitude = static_cast<uint32_t>((s ^ negative) - negative);
        quotient[i] = static_cast<uint32_t>((static_cast<uint64_t>(magnitude) * m1) >> shift);
        sign[i] = negative;
    }
    const uint32_t mEven = plan.factorMultiplier[0], mOdd = plan.factorMultiplier[1];
    const int32_t sEven = plan.factorSign[0], sOdd = plan.factorSign[1];
    int pairs = n / 2;
    for (int j = 0; j < pairs; j++) {
        uint32_t cEven =
            static_cast<uint32_t>((static_cast<uint64_t>(quotient[2 * j]) * mEven) >> kFactorShift);
        uint32_t cOdd =
            static_cast<uint32_t>((static_cast<uint64_t>(quotient[2 * j + 1]) * mOdd) >> kFactorShift);
        int32_t negEven = sign[2 * j] ^ sEven, negOdd = sign[2 * j + 1] ^ sOdd;
        added[2 * j] = (static_cast<int32_t>(cEven) ^ negEven) - negEven;
        added[2 * j + 1] = (static_cast<int32_t>(cOdd) ^ negOdd) - negOdd;
    }
    if (n % 2) {
        uint32_t c = static_cast<uint32_t>((static_cast<uint64_t>(quotient[n - 1]) * mEven) >> kFactorShift);
        int32_t neg = sign[n - 1] ^ sEven;
        added[n - 1] = (static_cast<int32_t>(c) ^ neg) - neg;
    }
    for (int i = 0; i < n; i++) {
        int32_t v = static_cast<int32_t>(out[i]) + added[i];
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}

void fastPassBaseline(int16_t* out, const unsigned char* chunk, int n, const FastPlan& plan) {
    fastPass(out, chunk, n, plan);
}

// With SSE4.1's 32-bit minimum, maximum and multiplies; about a fifth faster where the processor has it.
__attribute__((target("sse4.1"))) void fastPassSse41(int16_t* out, const unsigned char* chunk, int n,
                                                     const FastPlan& plan) {
    fastPass(out, chunk, n, plan);
}

// Eight samples per step in 256-bit registers, written out by hand: the compiler's own AVX2 build of the
// loops above came out slower than its SSE4.1 one. The 32 x 32 -> 64-bit multiply works on the even 32-bit
// lanes, which hold the even samples of each group of eight, so even and odd samples get their own factor
// multiplier without shuffling; the 16-bit saturating pack is the clip. n is any length; the rest of a
// group goes through the plain steps, starting on an even sample.
__attribute__((target("avx2"))) void fastChunkAvx2(int16_t* out, const unsigned char* chunk, int n,
                                                   const FastPlan& plan) {
    const __m256i m1 = _mm256_set1_epi64x(plan.stepMultiplier);
    const __m128i stepShift = _mm_cvtsi32_si128(static_cast<int>(plan.stepShift));
    const __m128i factorShift = _mm_cvtsi32_si128(kFactorShift);
    const __m256i mEven = _mm256_set1_epi64x(plan.factorMultiplier[0]);
    const __m256i mOdd = _mm256_set1_epi64x(plan.factorMultiplier[1]);
    // Lanes 0, 2, 4, 6 hold even samples.
    const __m256i factorSign =
        _mm256_setr_epi32(plan.factorSign[0], plan.factorSign[1], plan.factorSign[0], plan.factorSign[1],
                          plan.factorSign[0], plan.factorSign[1], plan.factorSign[0], plan.factorSign[1]);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i s = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 2 * i)));
        __m256i magnitude = _mm256_abs_epi32(s);
        __m256i negative = _mm256_xor_si256(_mm256_srai_epi32(s, 31), factorSign);
        // Quotients below 2^23 and products below 2^20: each result fits the low half of its 64-bit lane.
        __m256i qEven = _mm256_srl_epi64(_mm256_mul_epu32(magnitude, m1), stepShift);
        __m256i qOdd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(magnitude, 32), m1), stepShift);
        __m256i cEven = _mm256_srl_epi64(_mm256_mul_epu32(qEven, mEven), factorShift);
        __m256i cOdd = _mm256_srl_epi64(_mm256_mul_epu32(qOdd, mOdd), factorShift);
        __m256i c = _mm256_blend_epi32(cEven, _mm256_slli_epi64(cOdd, 32), 0xaa);
        __m256i added = _mm256_sub_epi32(_mm256_xor_si256(c, negative), negative);
        __m128i* at = reinterpret_cast<__m128i*>(out + i);
        __m256i sum = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(at)), added);
        // The pack works within each 128-bit half: its first and third quarters hold the eight results.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(sum, sum), 0x08);
        _mm_storeu_si128(at, _mm256_castsi256_si128(packed));
    }
    // Called, not inlined: the plain steps' arrays would otherwise sit in this frame on every call.
    if (i < n)
        fastPassBaseline(out + i, chunk + 2 * i, n - i, plan);
}

// Sixteen samples per step for divisors up to kWideDivisorLimit, in two kinds (see the header comment): a
// whole gain needs one 64-bit multiply per sample, any other such divisor two. The samples split into even
// and odd ones without shifts or shuffles: vpmaddwd against (G, 0) or (0, G) per 32-bit lane multiplies the
// even or the odd sample of each lane, and a second load two samples further on brings the lanes' upper
// halves into the lower halves that vpmuludq reads. Nearly half of the eight-sample step's instructions
// widen and move lanes.
struct WidePlan {
    __m256i evenGain;  // (G or 100, 0) per 32-bit lane, G's or F's sign included
    __m256i oddGain;   // (0, G or 100)
    __m256i stepMultiplier;
    __m256i factorMultiplier[2];
};

// The step of the whole gains: c = floor(|s G| / 5000) = (|s G| x kWholeMultiplier) >> 43.
constexpr uint32_t kWholeMultiplier = 1759218605;  // ceil(2^43 / 5000)
constexpr int kWholeShift = 43;
constexpr int64_t kWideDivisorLimit = 1311;
constexpr int kWideSamples = 16;
// The second load reaches two samples beyond the step's sixteen.
constexpr int kWideReach = kWideSamples + 2;

// Reassembles the quotients of samples 4k (low) and 4k + 2 (high) of each 64-bit lane, given as products
// whose bits from shift on hold them, into lanes of 32 bits in sample order.
__attribute__((target("avx2"))) inline __m256i fastWideJoin(__m256i low, __m256i high, int shift) {
    const __m128i lowShift = _mm_cvtsi32_si128(shift);
    const __m128i highShift = _mm_cvtsi32_si128(shift - 32);
    return _mm256_blend_epi32(_mm256_srl_epi64(low, lowShift), _mm256_srl_epi64(high, highShift), 0xaa);
}

// The sixteen results (in 32-bit lanes: even samples, odd samples) added to out with the clip.
__attribute__((target("avx2"))) inline void fastWideAdd(int16_t* out, __m256i even, __m256i odd) {
    __m256i* at = reinterpret_cast<__m256i*>(out);
    __m256i mixed = _mm256_loadu_si256(at);
    __m256i mixedEven = _mm256_srai_epi32(_mm256_slli_epi32(mixed, 16), 16);
    __m256i mixedOdd = _mm256_srai_epi32(mixed, 16);
    // Per 128-bit half the pack gives the four even sums, then the four odd ones; the byte shuffle
    // interleaves them again.
    __m256i packed = _mm256_packs_epi32(_mm256_add_epi32(mixedEven, even), _mm256_add_epi32(mixedOdd, odd));
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1, 8,
                                                9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    _mm256_storeu_si256(at, _mm256_shuffle_epi8(packed, interleave));
}

// The step's samples times the plan's gains (s G, or 100 s with the factor's sign) in 32-bit lanes: lane j of
// even holds sample 2j, of odd sample 2j + 1; evenOn and oddOn come from the load two samples further on,
// the lower halves of whose 64-bit lanes hold samples 4k + 2 and 4k + 3.
struct WideProducts {
    __m256i even, odd, evenOn, oddOn;
};

__attribute__((target("avx2"))) inline WideProducts fastWideLoad(const unsigned char* at,
                                                                 const WidePlan& plan) {
    __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i on = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4));
    return {_mm256_madd_epi16(here, plan.evenGain), _mm256_madd_epi16(here, plan.oddGain),
            _mm256_madd_epi16(on, plan.evenGain), _mm256_madd_epi16(on, plan.oddGain)};
}

// Returns how many samples it mixed (a multiple of 16); the rest is the caller's.
__attribute__((target("avx2"))) int fastChunkAvx2Whole(int16_t* out, const unsigned char* chunk, int n,
                                                       const WidePlan& plan) {
    const __m256i multiplier = _mm256_set1_epi64x(kWholeMultiplier);
    int i = 0;
    for (; i + kWideReach <= n; i += kWideSamples) {
        WideProducts p = fastWideLoad(chunk + 2 * i, plan);
        __m256i even = p.even, odd = p.odd, evenOn = p.evenOn, oddOn = p.oddOn;
        __m256i cEven = fastWideJoin(_mm256_mul_epu32(_mm256_abs_epi32(even), multiplier),
                                     _mm256_mul_epu32(_mm256_abs_epi32(evenOn), multiplier), kWholeShift);
        __m256i cOdd = fastWideJoin(_mm256_mul_epu32(_mm256_abs_epi32(odd), multiplier),
                                    _mm256_mul_epu32(_mm256_abs_epi32(oddOn), multiplier), kWholeShift);
        // The product's sign, G's included; a zero product has a zero quotient either way.
        fastWideAdd(out + i, _mm256_sign_epi32(cEven, even), _mm256_sign_epi32(cOdd, odd));
    }
    return i;
}

// Any divisor from 2 to kWideDivisorLimit: a = high half of 100 n x ceil(2^32 / d), then step 2 as before.
__attribute__((target("avx2"))) int fastChunkAvx2Divided(int16_t* out, const unsigned char* chunk, int n,
                                                         const WidePlan& plan) {
    const __m256i m1 = plan.stepMultiplier;
    const __m256i mEven = plan.factorMultiplier[0];
    const __m256i mOdd = plan.factorMultiplier[1];
    int i = 0;
    for (; i + kWideReach <= n; i += kWideSamples) {
        // 100 s with the sign of the channel's factor.
        WideProducts p = fastWideLoad(chunk + 2 * i, plan);
        __m256i even = p.even, odd = p.odd, evenOn = p.evenOn, oddOn = p.oddOn;
        // Quotients a in the upper 32 bits of each product, moved down for the second multiply.
        __m256i aEven = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_abs_epi32(even), m1), 32);
        __m256i aEvenOn = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_abs_epi32(evenOn), m1), 32);
        __m256i aOdd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_abs_epi32(odd), m1), 32);
        __m256i aOddOn = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_abs_epi32(oddOn), m1), 32);
        __m256i cEven =
            fastWideJoin(_mm256_mul_epu32(aEven, mEven), _mm256_mul_epu32(aEvenOn, mEven), kFactorShift);
        __m256i cOdd =
            fastWideJoin(_mm256_mul_epu32(aOdd, mOdd), _mm256_mul_epu32(aOddOn, mOdd), kFactorShift);
        fastWideAdd(out + i, _mm256_sign_epi32(cEven, even), _mm256_sign_epi32(cOdd, odd));
    }
    return i;
}

// Sets up the sixteen-sample step for the chunk, or returns 0 where it does not apply; 1 whole gains, 2
// divided.
__attribute__((target("avx2"))) int fastWidePlan(WidePlan* wide, const FastPlan& plan, int64_t divisor,
                                                 int64_t even, int64_t odd) {
    if (divisor > kWideDivisorLimit)
        return 0;
    if (100 % divisor == 0) {
        int64_t gainEven = 100 / divisor * even, gainOdd = 100 / divisor * odd;
        if (gainEven >= -32767 && gainEven <= 32767 && gainOdd >= -32767 && gainOdd <= 32767) {
            wide->evenGain = _mm256_set1_epi32(static_cast<int32_t>(gainEven & 0xffff));
            wide->oddGain = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(gainOdd) << 16));
            return 1;
        }
    }
    if (divisor < 2)
        return 0;
    int32_t hundredEven = even < 0 ? -100 : 100, hundredOdd = odd < 0 ? -100 : 100;
    wide->evenGain = _mm256_set1_epi32(hundredEven & 0xffff);
    wide->oddGain = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(hundredOdd) << 16));
    uint64_t m1 = ((uint64_t{1} << 32) + static_cast<uint64_t>(divisor) - 1) / static_cast<uint64_t>(divisor);
    wide->stepMultiplier = _mm256_set1_epi64x(static_cast<int64_t>(m1));
    wide->factorMultiplier[0] = _mm256_set1_epi64x(plan.factorMultiplier[0]);
    wide->factorMultiplier[1] = _mm256_set1_epi64x(plan.factorMultiplier[1]);
    return 2;
}

// The sixteen-sample steps where they apply, the eight-sample one for the rest.
__attribute__((target("avx2"))) void fastMixAvx2(int16_t* out, const unsigned char* chunk, int n,
                                                 const FastPlan& plan, int64_t divisor, int64_t even,
                                                 int64_t odd) {
    WidePlan wide;
    int kind = fastWidePlan(&wide, plan, divisor, even, odd);
    int done = 0;
    if (kind == 1)
        done = fastChunkAvx2Whole(out, chunk, n, wide);
    else if (kind == 2)
        done = fastChunkAvx2Divided(out, chunk, n, wide);
    if (done < n)
        fastChunkAvx2(out + done, chunk + 2 * done, n - done, plan);
}

// The instruction set each level may use, found out once: 0 baseline, 1 SSE4.1, 2 AVX2.
int fastLevel = -1;

int fastHaveLevel() {
    if (fastLevel < 0) {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            fastLevel = kMixFastAvx2;
        else if (__builtin_cpu_supports("sse4.1"))
            fastLevel = kMixFastSse41;
        else
            fastLevel = kMixFastBaseline;
    }
    return fastLevel;
}

}  // namespace

void mixAddChunkFastAt(int level, int16_t* out, const unsigned char* chunk, int n, int32_t amplitude,
                       int32_t balance) {
    if (n <= 0)
        return;
    if (balance < kFastBalanceLow || balance > kFastBalanceHigh) {
        mixAddChunk(out, chunk, n, amplitude, balance);
        return;
    }
    int64_t divisor = 100 - static_cast<int64_t>(amplitude);
    if (divisor <= 0)
        divisor = 1;
    // Every quotient is 0, and adding 0 to a 16-bit value clips nothing.
    if (divisor > kLargestUsefulDivisor)
        return;
    int64_t even = 2 * static_cast<int64_t>(balance);
    FastPlan plan;
    fastPlan(&plan, divisor, even, 200 - even);
    int have = fastHaveLevel();
    int use = level < have ? level : have;
    if (use == kMixFastAvx2) {
        fastMixAvx2(out, chunk, n, plan, divisor, even, 200 - even);
        return;
    }
    // Each pass starts on an even sample, so the parity of the chunk carries over.
    for (int done = 0; done < n; done += kPassSamples) {
        int count = n - done < kPassSamples ? n - done : kPassSamples;
        if (use == kMixFastSse41)
            fastPassSse41(out + done, chunk + 2 * done, count, plan);
        else
            fastPassBaseline(out + done, chunk + 2 * done, count, plan);
    }
}

void mixAddChunkFast(int16_t* out, const unsigned char* chunk, int n, int32_t amplitude, int32_t balance) {
    mixAddChunkFastAt(kMixFastBest, out, chunk, n, amplitude, balance);
}
