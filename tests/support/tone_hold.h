// Whether a tone held through a recording: its level in short windows, its gaps and dips, with the bounds
// taken from the recording itself (the tone's own median level), so a quieter or louder path measures alike.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "capture_measure.h"

struct ToneHold {
    size_t window = 0;           // frames per window
    std::vector<double> levels;  // the tone's level in consecutive windows
    double median = 0;           // of levels
    double lowest = 0;           // the lowest window
    size_t lowestAt = 0;         // frame where it starts
    double quietLevel = 0;       // a frame is quiet where neither channel exceeds this
    size_t longestQuiet = 0;     // frames: the longest quiet run (a gap, whatever plays)
    size_t longestQuietAt = 0;   // frame where it starts
    size_t dips = 0;             // windows below half the median
    size_t firstDipAt = 0;       // frame where the first starts
};

// The tone at hz on the left channel over frames [from, to) of s, in windows of window frames (whole cycles
// of hz in a window keep other tones out of its level); quiet means at most quietFraction of the median level
// on both channels.
ToneHold toneHold(const Stereo& s, size_t from, size_t to, double hz, size_t window,
                  double quietFraction = 0.05);

// "median 0.391, lowest 0.377 (96 %) at 3.214 s, longest quiet run 0.2 ms at 1.002 s, 0 windows below half"
std::string describeToneHold(const ToneHold& hold, int rate);

// The median of values (0 for none).
double medianOf(std::vector<double> values);
// The lowest median of `run` consecutive levels (the whole when fewer): where a level fell for longer than a
// click within one window lasts.
double lowestRunMedian(const std::vector<double>& levels, size_t run);

// Frames from the first to the last loud frame of the stretches after the first `skip` ones (the check tone
// of a recording), joined; {0, 0} when there are none.
struct FrameSpan {
    size_t from = 0, to = 0;  // [from, to)
};
FrameSpan spanAfter(const Stereo& s, size_t skip, double level = 0.05);
