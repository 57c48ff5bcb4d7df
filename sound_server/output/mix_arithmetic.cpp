// Sample arithmetic of the block mixer: per-chunk scaling and saturating addition.
#include "output/mix_arithmetic.h"

#include "sound_protocol.h"

// Balances in this range keep every intermediate within 32 bits (|s x 100| <= 3276800, factor <= 654).
constexpr int32_t kNarrowBalanceLow = -227;
// At 327 the factors are 654 and -454, at -227 the reverse. 3276800 x 654 = 2143027200 still fits,
// while 328 would give 656 and 2149580800, past INT32_MAX.
constexpr int32_t kNarrowBalanceHigh = 327;

static inline int32_t mixSample(const unsigned char* p) {
    // The 16-bit cast restores the sign: bytes ff ff give -1, not 65535.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

static inline int16_t mixClip(int64_t v) {
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return static_cast<int16_t>(v);
}

static void mixAddNarrow(int16_t* out, const unsigned char* chunk, int n, int32_t divisor, int32_t even,
                         int32_t odd) {
    int i = 0;
    for (; i + 1 < n; i += 2) {
        // Two separate truncations, which merging would change: sample 67, divisor 200, factor 150
        // gives 33, then 4950 / 5000 = 0, where one division would give 1.
        int32_t left = ((mixSample(chunk + 2 * i) * 100) / divisor) * even / 5000;
        int32_t right = ((mixSample(chunk + 2 * i + 2) * 100) / divisor) * odd / 5000;
        out[i] = mixClip(static_cast<int32_t>(out[i]) + left);
        out[i + 1] = mixClip(static_cast<int32_t>(out[i + 1]) + right);
    }
    // An odd n leaves one sample at an even index, hence the even factor.
    if (i < n) {
        int32_t left = ((mixSample(chunk + 2 * i) * 100) / divisor) * even / 5000;
        out[i] = mixClip(static_cast<int32_t>(out[i]) + left);
    }
}

// Same steps with 64-bit intermediates, for factors that would overflow 32 bits.
static void mixAddWide(int16_t* out, const unsigned char* chunk, int n, int64_t divisor, int64_t even,
                       int64_t odd) {
    for (int i = 0; i < n; i++) {
        int64_t factor = (i % 2 == 0) ? even : odd;
        int64_t w = ((static_cast<int64_t>(mixSample(chunk + 2 * i)) * 100) / divisor) * factor / 5000;
        out[i] = mixClip(static_cast<int64_t>(out[i]) + w);
    }
}

void mixAddChunk(int16_t* out, const unsigned char* chunk, int n, int32_t amplitude, int32_t balance) {
    if (n <= 0)
        return;
    int64_t divisor = sound_gain_divisor(amplitude);
    // Widened before doubling, since twice a large balance overflows 32 bits.
    int64_t even = 2 * static_cast<int64_t>(balance);
    int64_t odd = 200 - even;
    // The divisor is tested too because it is narrowed below: an amplitude near INT32_MIN pushes
    // 100 - amplitude past INT32_MAX.
    if (balance >= kNarrowBalanceLow && balance <= kNarrowBalanceHigh && divisor <= INT32_MAX)
        mixAddNarrow(out, chunk, n, static_cast<int32_t>(divisor), static_cast<int32_t>(even),
                     static_cast<int32_t>(odd));
    else
        mixAddWide(out, chunk, n, divisor, even, odd);
}
