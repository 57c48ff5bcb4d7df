// The lower bound of a mix, compiled for vectorisation like the mixer's fast path.
#include "bound_mix.h"

#include <cstring>

void bound_addChunk(int16_t* __restrict out, const unsigned char* __restrict chunk, int n) {
    for (int i = 0; i < n; i++) {
        int16_t s;
        memcpy(&s, chunk + 2 * i, sizeof s);
        int32_t v = static_cast<int32_t>(out[i]) + s;
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}
