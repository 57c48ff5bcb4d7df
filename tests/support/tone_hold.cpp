// Whether a tone held through a recording: windowed levels (Goertzel), quiet runs, dips below half.
#include "tone_hold.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tone_measure.h"

// Reduces a recording to figures that show whether a tone held. toneHold measures the left channel
// in back-to-back windows, takes the median level as its yardstick, and only then can it count
// dips and set the quiet level for a second pass over single frames of both channels.
// describeToneHold turns the result into one line of text. The median is the element at index size
// / 2, so of four values it is the third smallest.
double medianOf(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double lowestRunMedian(const std::vector<double>& levels, size_t run) {
    if (levels.size() <= run)
        return medianOf(levels);
    double lowest = medianOf(std::vector<double>(levels.begin(), levels.begin() + static_cast<long>(run)));
    // Each step moves the run on by one level, so runs overlap: 5 levels with a run of 3 give the
    // runs starting at 0, 1 and 2.
    for (size_t at = 1; at + run <= levels.size(); at++)
        lowest =
            std::min(lowest, medianOf(std::vector<double>(levels.begin() + static_cast<long>(at),
                                                          levels.begin() + static_cast<long>(at + run))));
    return lowest;
}

ToneHold toneHold(const Stereo& s, size_t from, size_t to, double hz, size_t window, double quietFraction) {
    ToneHold hold;
    hold.window = window;
    to = std::min(to, s.left.size());
    // Frames left over after the last full window are not measured, though the quiet scan below
    // does cover them.
    for (size_t at = from; window > 0 && at + window <= to; at += window)
        hold.levels.push_back(toneLevel(s.left, at, at + window, hz, s.rate));
    hold.median = medianOf(hold.levels);
    hold.lowest = hold.levels.empty() ? 0 : hold.levels[0];
    hold.lowestAt = from;
    for (size_t i = 0; i < hold.levels.size(); i++) {
        if (hold.levels[i] < hold.lowest) {
            hold.lowest = hold.levels[i];
            hold.lowestAt = from + i * window;
        }
        // With a median of 0.4, a window at 0.19 is a dip and one at exactly 0.2 is not.
        if (hold.levels[i] < hold.median / 2) {
            if (hold.dips == 0)
                hold.firstDipAt = from + i * window;
            hold.dips++;
        }
    }
    hold.quietLevel = hold.median * quietFraction;
    size_t run = 0;
    for (size_t i = from; i < to; i++) {
        bool loud = std::fabs(s.left[i]) > hold.quietLevel || std::fabs(s.right[i]) > hold.quietLevel;
        run = loud ? 0 : run + 1;
        // The strict comparison keeps the earliest of equally long runs.
        if (run > hold.longestQuiet) {
            hold.longestQuiet = run;
            // The run includes frame i: when frames 5 to 7 are quiet, run is 3 at i = 7 and the
            // start is 7 + 1 - 3 = 5.
            hold.longestQuietAt = i + 1 - run;
        }
    }
    return hold;
}

std::string describeToneHold(const ToneHold& hold, int rate) {
    char text[256];
    // A rate of 0 or less would spoil the divisions below; with 1, times come out in frames.
    double r = rate > 0 ? rate : 1;
    snprintf(text, sizeof text,
             "median %.3f, lowest %.3f (%.0f %%) at %.3f s, longest quiet run %.1f ms at %.3f s, %zu windows "
             "of %.1f ms below half (the first at %.3f s)",
             hold.median, hold.lowest, hold.median > 0 ? 100 * hold.lowest / hold.median : 0.0,
             hold.lowestAt / r, 1000 * hold.longestQuiet / r, hold.longestQuietAt / r, hold.dips,
             1000 * hold.window / r, hold.firstDipAt / r);
    return text;
}

FrameSpan spanAfter(const Stereo& s, size_t skip, double level) {
    // Split only where a stretch is quiet for 0.1 s: shorter quiet runs are gaps within the sound.
    std::vector<Stretch> stretches = soundStretches(s, level, static_cast<size_t>(s.rate / 10));
    if (stretches.size() <= skip)
        return {};
    // The + 1 turns the last loud frame into an exclusive end.
    return {stretches[skip].first, stretches.back().last + 1};
}
