// What a listener hears in a recording, as numbers: the energy that is not the tone and whether it comes in
// bursts, the largest gain step, the 3 dB bandwidth from a sweep, the level of one tone against another, and
// where a sound begins.
#pragma once
#include <cstddef>
#include <vector>

#include "capture_measure.h"

// The part of x within [lowHz, highHz] (edges eased over 50 Hz), filtered over the whole stretch at once.
std::vector<double> measureBand(const std::vector<double>& x, int rate, double lowHz, double highHz);

struct NonTone {
    double db = 0;         // energy 20 Hz-10 kHz outside 800-960 Hz, re the energy inside, both channels
    double burstHz = 0;    // the strongest period of that energy's envelope (5-500 Hz)
    double burstDb = 0;    // how far that period stands above the envelope spectrum's median
    double peakDb = 0;     // the loudest 0.5 ms of it, re the tone's mean power
    double meanDb = 0;     // its mean over 0.5 ms pieces, re the tone's mean power
    double loudestHz = 0;  // where its strongest line lies
};
// Of the stretch [from, to) of s, a tone at toneHz.
NonTone measureNonTone(const Stereo& s, size_t from, size_t to);

struct GainStep {
    double db = 0;     // the largest change of a channel's level from one 2 ms to the next
    size_t frame = 0;  // where, in frames of s
};
// A tone of hz in [from, to): each channel's level fitted over 2 ms before and after every frame, where the
// channel is within 20 dB of its loudest.
GainStep measureGainStep(const Stereo& s, size_t from, size_t to, double hz);

// Level of the recording re the source (both at their rates) in 1/24-octave bands, 0 dB at 1 kHz; the highest
// frequency reached from 1 kHz up before it falls 3 dB.
double measureBandwidth(const Stereo& s, size_t from, size_t to, const std::vector<double>& source,
                        int sourceRate);
// dB of the power within 100 Hz of hz in [from, to), both channels.
double measureToneDb(const Stereo& s, size_t from, size_t to, double hz);

// The first frame at or after from where either channel of a filtered pair exceeds level; -1 when none before
// to.
long long measureOnset(const std::vector<double>& left, const std::vector<double>& right, size_t from,
                       size_t to, double level);
// The q quantile (0..1) of max(|left|, |right|) over [from, to).
double measureQuantile(const std::vector<double>& left, const std::vector<double>& right, size_t from,
                       size_t to, double q);
