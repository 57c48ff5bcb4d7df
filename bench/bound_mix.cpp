// The lower bound of a mix, compiled for vectorisation like the mixer's fast path, and like it built a
// second time for SSE4.1, chosen at run time.
#include "bound_mix.h"

#include <cstring>

namespace {

__attribute__((always_inline)) inline void bound_add(int16_t* __restrict out,
                                                     const unsigned char* __restrict chunk, int n) {
    for (int i = 0; i < n; i++) {
        int16_t s;
        memcpy(&s, chunk + 2 * i, sizeof s);
        int32_t v = static_cast<int32_t>(out[i]) + s;
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}

void bound_addBaseline(int16_t* out, const unsigned char* chunk, int n) {
    bound_add(out, chunk, n);
}

__attribute__((target("sse4.1"))) void bound_addSse41(int16_t* out, const unsigned char* chunk, int n) {
    bound_add(out, chunk, n);
}

bool bound_haveSse41() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1");
}

const bool boundSse41 = bound_haveSse41();

}  // namespace

void bound_addChunk(int16_t* __restrict out, const unsigned char* __restrict chunk, int n) {
    if (boundSse41)
        bound_addSse41(out, chunk, n);
    else
        bound_addBaseline(out, chunk, n);
}
