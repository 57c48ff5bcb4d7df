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
        fastChunkAvx2(out, chunk, n, plan);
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
