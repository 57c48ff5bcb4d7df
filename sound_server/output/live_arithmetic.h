// Sample arithmetic of the live mixer: gains from full-precision levels, the linear glide across a block,
// scaling a chunk into a 32-bit mix and the 16-bit result. No I/O, no state.
#pragma once
#include <cstdint>

// Gains are signed fixed-point numbers with kLiveGainBits fraction bits (1.0 = 2^24), clamped to
// +-kLiveGainLimit (8.0): twice the loudest gain of the level law, so that every product with a sample fits
// 43 bits and 128 slots sum within 32 bits. One gain unit is 6e-8, about -144 dB of the gain.
constexpr int kLiveGainBits = 24;
constexpr int32_t kLiveGainOne = int32_t{1} << kLiveGainBits;
constexpr int32_t kLiveGainLimit = 8 * kLiveGainOne;
// The glide keeps kLiveGlideBits more fraction bits than the gains, so a glide of up to kLiveMaxFrames frames
// ends within one gain unit of its target.
constexpr int kLiveGlideBits = 16;
// Frames of one mixed block at most: the source's read buffer holds one block of 16-bit stereo.
constexpr int kLiveMaxFrames = 2048;

// The level law, continuous: g = 0.02 / max(1 - amplitude, 0.01) for an amplitude above 0, and g = 0 for
// 0, below and NaN (silence, as in the exact way); the left (even) channel gets 2 x balance x g, the right
// (odd) one 2 x (1 - balance) x g. Each is clamped to +-8.0 and rounded to the nearest gain unit (halves
// away from zero); a NaN gives 0. gains[0] is left, gains[1] right.
void liveGainsFromLevel(double amplitude, double balance, int32_t gains[2]);

// One block's glide for one slot. For frame k (0 .. frames - 1) of the block and channel c the gain is
//   g(k, c) = floor((from[c] x 2^16 + step[c] x (k + 1)) / 2^16),
//   step[c] = trunc((to[c] - from[c]) x 2^16 / frames)            (64-bit, truncated toward zero),
// so the first frame has moved one step from the end of the last block and the last frame is within one
// gain unit of the target (exactly it when the gain stays). Sample i of the block (even: left, odd: right,
// frame i / 2) with value s adds
//   w = floor((s x g + 2^23) / 2^24)                              (rounded, halves up)
// to the 32-bit mix; the block's output sample is the mix clamped to -32768..32767.
struct LiveGlide {
    int32_t from[2];
    int64_t step[2];
};

// The glide over frames (1 .. kLiveMaxFrames) frames from the gains from to the gains to.
LiveGlide liveGlidePlan(const int32_t from[2], const int32_t to[2], int frames);
// g(k, c) of the formula above.
int32_t liveGlideGain(const LiveGlide& glide, int frame, int channel);

// The exact model: adds n little-endian 16-bit samples of chunk, the first being sample first of the
// block, scaled by the glide, to mix[0 .. n - 1] (mix[i] is block sample first + i). Plain and slow;
// the mixer uses the fast form (live_fast.h), which gives the same sums.
void liveAddGlide(int32_t* mix, const unsigned char* chunk, int n, int first, const LiveGlide& glide);

// out[i] = mix[i] clamped to -32768..32767, for i < n.
void liveClipMix(int16_t* out, const int32_t* mix, int n);
