// The lower bound of a mix: each sample added as it is, with saturation, no scaling.
#pragma once
#include <cstdint>

// out[i] = clip(out[i] + sample i of chunk) for i < n; chunk holds little-endian 16-bit samples.
void boundAddChunk(int16_t* __restrict out, const unsigned char* __restrict chunk, int n);
