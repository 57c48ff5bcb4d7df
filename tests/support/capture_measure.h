// Measuring what was played: a capture or a recording as two channels, where its sound lies, its level,
// pitch and gaps. Every test that looks at played sound measures through these.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "dsp_standin_env.h"

struct Stereo {
    std::vector<double> left, right;  // samples / 32768
    int rate = 0;
};
// Raw interleaved 16-bit little-endian frames, left first (what a recorder or a raw file holds).
Stereo stereoOfBytes(const std::string& bytes, int rate);
// A capture read back; empty unless it is 16-bit stereo.
Stereo stereoOf(const DspCapture& capture);
// The same from the capture's file.
Stereo loadCapture(const std::string& path);

// Frames [first, last] where either channel exceeds the level; first > last when there is none.
void soundRegion(const Stereo& s, double level, size_t* first, size_t* last);
double rms(const std::vector<double>& x, size_t from, size_t to);
// Crossings of zero upwards per second over [from, to).
double zeroCrossingHz(const std::vector<double>& x, size_t from, size_t to, int rate);
// Longest run of frames in [from, to) where neither channel exceeds level.
size_t longestQuiet(const Stereo& s, size_t from, size_t to, double level);

// Stretches of sound: where either channel exceeds level, split where both stay under it for longer than
// splitFrames.
struct Stretch {
    size_t first, last;  // frames, inclusive
};
std::vector<Stretch> soundStretches(const Stereo& s, double level, size_t splitFrames);
std::string describeStretches(const std::vector<Stretch>& stretches, int rate);
