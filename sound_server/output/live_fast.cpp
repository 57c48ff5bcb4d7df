// Fast sample arithmetic of the live mixer, exact to the model in live_arithmetic.cpp.
//
// The model's gain of frame k is floor(a(k) / 2^16) with a(k) = from x 2^16 + step x (k + 1), an exact
// 64-bit value (|a| < 2^44 as |from|, |to| <= 2^27); here a is carried from frame to frame by adding step
// (four frames at a time: adding 4 step), which gives the same a(k) exactly. The gain's low 32 bits are
// those of the logical shift of a by 16 (bits 16..47 of a), which hold the signed gain whole; the
// product of a sample and a gain (|p| <= 2^42) plus the rounding half is a 64-bit value whose bits 24..55
// are the signed result w, taken by a logical shift too. Interleaved stereo puts the left samples in the
// even 32-bit lanes and the right ones in the odd lanes, so a signed 32 x 32 -> 64-bit multiply of the even
// lanes (SSE4.1's pmuldq, AVX2's vpmuldq) takes the left samples with the left gains of four frames, and
// the same multiply after a 32-bit shift of each 64-bit lane the right ones.
#include "output/live_fast.h"

#include <cstring>
#include <immintrin.h>

namespace {

constexpr int64_t kRoundHalf = int64_t{1} << (kLiveGainBits - 1);

inline int32_t liveSample(const unsigned char* p) {
    int16_t s;
    memcpy(&s, p, sizeof s);  // little-endian, as the host
    return s;
}

// a(k) of frame k for channel c.
inline int64_t liveGlideAt(const LiveGlide& glide, int c, int64_t frame) {
    return static_cast<int64_t>(glide.from[c]) * (int64_t{1} << kLiveGlideBits) + glide.step[c] * (frame + 1);
}

inline int32_t liveScaled(int32_t s, int64_t at) {
    int64_t g = static_cast<int32_t>(static_cast<uint64_t>(at) >> kLiveGlideBits);
    return static_cast<int32_t>((s * g + kRoundHalf) >> kLiveGainBits);
}

// The plain steps, frame by frame from block sample first on: the baseline build, and the rest of a chunk
// the wider steps leave.
__attribute__((always_inline)) inline void liveSteps(int32_t* __restrict mix,
                                                     const unsigned char* __restrict chunk, int n, int first,
                                                     const LiveGlide& glide) {
    int i = 0;
    if (n > 0 && first % 2 == 1) {
        mix[0] += liveScaled(liveSample(chunk), liveGlideAt(glide, 1, first / 2));
        i = 1;
    }
    int64_t frame = (first + i) / 2;
    int64_t left = liveGlideAt(glide, 0, frame), right = liveGlideAt(glide, 1, frame);
    const int64_t stepLeft = glide.step[0], stepRight = glide.step[1];
    for (; i + 1 < n; i += 2) {
        mix[i] += liveScaled(liveSample(chunk + 2 * i), left);
        mix[i + 1] += liveScaled(liveSample(chunk + 2 * i + 2), right);
        left += stepLeft;
        right += stepRight;
    }
    if (i < n)
        mix[i] += liveScaled(liveSample(chunk + 2 * i), left);
}

void liveStepsBaseline(int32_t* mix, const unsigned char* chunk, int n, int first, const LiveGlide& glide) {
    liveSteps(mix, chunk, n, first, glide);
}

// Two frames (four samples) per step in 128-bit registers. Returns the samples it mixed, from an even first
// sample on; the caller does the rest.
__attribute__((target("sse4.1"))) int liveSse41(int32_t* mix, const unsigned char* chunk, int n, int frame,
                                                const LiveGlide& glide) {
    __m128i left = _mm_set_epi64x(liveGlideAt(glide, 0, frame + 1), liveGlideAt(glide, 0, frame));
    __m128i right = _mm_set_epi64x(liveGlideAt(glide, 1, frame + 1), liveGlideAt(glide, 1, frame));
    const __m128i stepLeft = _mm_set1_epi64x(2 * glide.step[0]);
    const __m128i stepRight = _mm_set1_epi64x(2 * glide.step[1]);
    const __m128i half = _mm_set1_epi64x(kRoundHalf);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i s = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chunk + 2 * i)));
        __m128i pLeft = _mm_mul_epi32(s, _mm_srli_epi64(left, kLiveGlideBits));
        __m128i pRight = _mm_mul_epi32(_mm_srli_epi64(s, 32), _mm_srli_epi64(right, kLiveGlideBits));
        __m128i wLeft = _mm_srli_epi64(_mm_add_epi64(pLeft, half), kLiveGainBits);
        __m128i wRight = _mm_slli_epi64(_mm_add_epi64(pRight, half), 32 - kLiveGainBits);
        __m128i w = _mm_blend_epi16(wLeft, wRight, 0xcc);
        __m128i* at = reinterpret_cast<__m128i*>(mix + i);
        _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), w));
        left = _mm_add_epi64(left, stepLeft);
        right = _mm_add_epi64(right, stepRight);
    }
    return i;
}

// Four frames: the eight samples s (32-bit lanes, left first) at the gains a of the left and right channel
// (64-bit lanes, one frame each), added to to[0..7].
__attribute__((target("avx2"))) inline void liveAvx2Four(__m256i s, int32_t* to, __m256i left,
                                                         __m256i right) {
    const __m256i half = _mm256_set1_epi64x(kRoundHalf);
    __m256i pLeft = _mm256_mul_epi32(s, _mm256_srli_epi64(left, kLiveGlideBits));
    __m256i pRight = _mm256_mul_epi32(_mm256_srli_epi64(s, 32), _mm256_srli_epi64(right, kLiveGlideBits));
    __m256i wLeft = _mm256_srli_epi64(_mm256_add_epi64(pLeft, half), kLiveGainBits);
    __m256i wRight = _mm256_slli_epi64(_mm256_add_epi64(pRight, half), 32 - kLiveGainBits);
    __m256i w = _mm256_blend_epi32(wLeft, wRight, 0xaa);
    __m256i* at = reinterpret_cast<__m256i*>(to);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), w));
}

// Eight frames (sixteen samples) per step in 256-bit registers, in two halves of four frames.
__attribute__((target("avx2"))) int liveAvx2(int32_t* mix, const unsigned char* chunk, int n, int frame,
                                             const LiveGlide& glide) {
    __m256i left = _mm256_setr_epi64x(liveGlideAt(glide, 0, frame), liveGlideAt(glide, 0, frame + 1),
                                      liveGlideAt(glide, 0, frame + 2), liveGlideAt(glide, 0, frame + 3));
    __m256i right = _mm256_setr_epi64x(liveGlideAt(glide, 1, frame), liveGlideAt(glide, 1, frame + 1),
                                       liveGlideAt(glide, 1, frame + 2), liveGlideAt(glide, 1, frame + 3));
    const __m256i stepLeft = _mm256_set1_epi64x(4 * glide.step[0]);
    const __m256i stepRight = _mm256_set1_epi64x(4 * glide.step[1]);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 2 * i));
        __m256i leftNext = _mm256_add_epi64(left, stepLeft);
        __m256i rightNext = _mm256_add_epi64(right, stepRight);
        liveAvx2Four(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(both)), mix + i, left, right);
        liveAvx2Four(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(both, 1)), mix + i + 8, leftNext,
                     rightNext);
        left = _mm256_add_epi64(leftNext, stepLeft);
        right = _mm256_add_epi64(rightNext, stepRight);
    }
    if (i + 8 <= n) {
        liveAvx2Four(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 2 * i))),
                     mix + i, left, right);
        i += 8;
    }
    return i;
}

// The instruction set each level may use, found out once: 0 baseline, 1 SSE4.1, 2 AVX2.
int liveLevel = -1;

int liveHaveLevel() {
    if (liveLevel < 0) {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            liveLevel = kMixFastAvx2;
        else if (__builtin_cpu_supports("sse4.1"))
            liveLevel = kMixFastSse41;
        else
            liveLevel = kMixFastBaseline;
    }
    return liveLevel;
}

}  // namespace

void liveAddGlideFastAt(int level, int32_t* mix, const unsigned char* chunk, int n, int first,
                        const LiveGlide& glide) {
    if (n <= 0)
        return;
    int have = liveHaveLevel();
    int use = level < have ? level : have;
    int done = 0;
    if (use != kMixFastBaseline) {
        // The wide steps start on a left sample.
        if (first % 2 == 1) {
            liveStepsBaseline(mix, chunk, 1, first, glide);
            done = 1;
        }
        int frame = (first + done) / 2;
        if (use == kMixFastAvx2)
            done += liveAvx2(mix + done, chunk + 2 * done, n - done, frame, glide);
        else
            done += liveSse41(mix + done, chunk + 2 * done, n - done, frame, glide);
    }
    if (done < n)
        liveStepsBaseline(mix + done, chunk + 2 * done, n - done, first + done, glide);
}

void liveAddGlideFast(int32_t* mix, const unsigned char* chunk, int n, int first, const LiveGlide& glide) {
    liveAddGlideFastAt(kMixFastBest, mix, chunk, n, first, glide);
}
