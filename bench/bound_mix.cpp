// The lower bound of a mix, compiled for vectorisation like the mixer's fast path, and like it built again
// for SSE4.1 and AVX2, the best the processor has chosen at run time.
#include "bound_mix.h"

#include <cstring>

namespace {

__attribute__((always_inline)) inline void boundAdd(int16_t* __restrict out,
                                                    const unsigned char* __restrict chunk, int n) {
    for (int i = 0; i < n; i++) {
        int16_t s;
        memcpy(&s, chunk + 2 * i, sizeof s);
        int32_t v = static_cast<int32_t>(out[i]) + s;
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}

void boundAddBaseline(int16_t* out, const unsigned char* chunk, int n) {
    boundAdd(out, chunk, n);
}

__attribute__((target("sse4.1"))) void boundAddSse41(int16_t* out, const unsigned char* chunk, int n) {
    boundAdd(out, chunk, n);
}

__attribute__((target("avx2"))) void boundAddAvx2(int16_t* out, const unsigned char* chunk, int n) {
    boundAdd(out, chunk, n);
}

// 2 AVX2, 1 SSE4.1, 0 neither.
int boundFindLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return 2;
    return __builtin_cpu_supports("sse4.1") ? 1 : 0;
}

const int boundLevel = boundFindLevel();

}  // namespace

void boundAddChunk(int16_t* __restrict out, const unsigned char* __restrict chunk, int n) {
    if (boundLevel == 2)
        boundAddAvx2(out, chunk, n);
    else if (boundLevel == 1)
        boundAddSse41(out, chunk, n);
    else
        boundAddBaseline(out, chunk, n);
}
