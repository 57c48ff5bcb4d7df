// Sample arithmetic of the live mixer, in its plain form: the definition the fast form is checked against.
#include "output/live_arithmetic.h"

static int32_t liveGainRound(double gain) {
    if (gain != gain)
        return 0;
    double limit = static_cast<double>(kLiveGainLimit) / kLiveGainOne;
    if (gain > limit)
        gain = limit;
    if (gain < -limit)
        gain = -limit;
    // Rounded half away from zero, as llround does, without the maths library (the server links the C
    // library only): the scaling by a power of two and the fraction are exact at these magnitudes.
    double scaled = gain * static_cast<double>(kLiveGainOne);
    int64_t whole = static_cast<int64_t>(scaled);
    double fraction = scaled - static_cast<double>(whole);
    if (fraction >= 0.5)
        whole++;
    else if (fraction <= -0.5)
        whole--;
    return static_cast<int32_t>(whole);
}

void liveGainsFromLevel(double amplitude, double balance, int32_t gains[2]) {
    // Amplitude 0 is silence in both ways: the exact mixer streams a slot only while its amplitude is above
    // 0. Written so that a NaN is silent as well.
    if (!(amplitude > 0.0)) {
        gains[0] = gains[1] = 0;
        return;
    }
    double divisor = 1.0 - amplitude;
    // fmax would take 0.01 for a NaN; a NaN balance must reach the gains and silence them.
    if (divisor < 0.01)
        divisor = 0.01;
    double g = 0.02 / divisor;
    gains[0] = liveGainRound(2.0 * balance * g);
    gains[1] = liveGainRound(2.0 * (1.0 - balance) * g);
}

LiveGlide liveGlidePlan(const int32_t from[2], const int32_t to[2], int frames) {
    LiveGlide glide;
    for (int c = 0; c < 2; c++) {
        glide.from[c] = from[c];
        int64_t difference = static_cast<int64_t>(to[c]) - from[c];
        glide.step[c] = frames > 0 ? difference * (int64_t{1} << kLiveGlideBits) / frames : 0;
    }
    return glide;
}

int32_t liveGlideGain(const LiveGlide& glide, int frame, int channel) {
    int64_t at = static_cast<int64_t>(glide.from[channel]) * (int64_t{1} << kLiveGlideBits) +
                 glide.step[channel] * (static_cast<int64_t>(frame) + 1);
    // An arithmetic shift is the floor of the division (C++20 defines it so; GCC always did).
    return static_cast<int32_t>(at >> kLiveGlideBits);
}

void liveAddGlide(int32_t* mix, const unsigned char* chunk, int n, int first, const LiveGlide& glide) {
    for (int i = 0; i < n; i++) {
        int16_t s = static_cast<int16_t>(static_cast<uint16_t>(chunk[2 * i] | (chunk[2 * i + 1] << 8)));
        int sample = first + i;
        int64_t g = liveGlideGain(glide, sample / 2, sample % 2);
        int64_t product = s * g + (int64_t{1} << (kLiveGainBits - 1));
        mix[i] += static_cast<int32_t>(product >> kLiveGainBits);
    }
}

void liveClipMix(int16_t* out, const int32_t* mix, int n) {
    for (int i = 0; i < n; i++) {
        int32_t v = mix[i];
        out[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
}
