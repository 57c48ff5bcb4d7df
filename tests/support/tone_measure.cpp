// Measuring one frequency in a captured signal (Goertzel).
#include "tone_measure.h"

#include <algorithm>
#include <cmath>

// Measures how strongly one frequency is present in a span of samples. tonePower runs a two-value
// recurrence over the span, toneLevel scales its result to an amplitude, and heldToneLevel takes
// the median of such amplitudes over consecutive windows.
double tonePower(const std::vector<double>& x, size_t from, size_t to, double hz, double rate) {
    to = std::min(to, x.size());
    double c = 2.0 * std::cos(2.0 * M_PI * hz / rate), s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < to; i++) {
        double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

double toneLevel(const std::vector<double>& x, size_t from, size_t to, double hz, int rate) {
    to = std::min(to, x.size());
    if (to <= from)
        return 0;
    double power = tonePower(x, from, to, hz, rate);
    // Over whole cycles, a sine of peak 0.5 in 1000 samples has magnitude 0.5 * 1000 / 2 = 250,
    // and 2 * 250 / 1000 gives 0.5 back.
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(to - from);
}

double heldToneLevel(const std::vector<double>& x, size_t from, size_t to, double hz, int rate,
                     size_t window) {
    to = std::min(to, x.size());
    std::vector<double> levels;
    for (size_t at = from; window > 0 && at + window <= to; at += window)
        levels.push_back(toneLevel(x, at, at + window, hz, rate));
    // No window fits when window is 0 or longer than the span, so the span is measured whole.
    if (levels.empty())
        return toneLevel(x, from, to, hz, rate);
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}
