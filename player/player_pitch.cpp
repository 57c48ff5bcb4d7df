// The server's rule from pitch to conversion rate, as sound_play needs it before sending "REGS".
#include "player_pitch.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const int pitchPlayRate = 22050;
// The server compares the float it read in double precision with these.
const double pitchBandLow = 0.98, pitchBandHigh = 1.01, pitchLowest = 0.01;

bool pitch_in_band(double p) {
    return std::isnan(p) || (p >= pitchBandLow && p <= pitchBandHigh);
}

}  // namespace

float pitch_as_sent(float pitch) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(pitch));
    return strtof(text, nullptr);
}

bool pitch_honoured(float pitch) {
    double p = pitch_as_sent(pitch);
    if (p == 1.0)
        return true;
    return !pitch_in_band(p) && p >= pitchLowest && std::isfinite(p);
}

double pitch_play_seconds(double fileSeconds, float pitch) {
    float sent = pitch_as_sent(pitch);
    if (pitch_in_band(sent) || sent < pitchLowest)
        return fileSeconds;
    int rate = static_cast<int>(static_cast<float>(pitchPlayRate) / sent);
    return fileSeconds * rate / pitchPlayRate;
}
