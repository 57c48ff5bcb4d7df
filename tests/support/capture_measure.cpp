// Measuring what was played: channels, the sound's region and stretches, level, pitch and gaps.
#include "capture_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Splits interleaved 16-bit samples into two channels of doubles and measures them frame by frame.
// Raw bytes and captures both pass through stereoOfSamples, and the resulting Stereo goes
// unchanged through the measuring functions. Region, quiet run and stretches share frameLoud, so
// they agree that a frame is loud when either channel is strictly above the level. Ranges passed
// in are half-open and cut off at the end of the samples; reported regions and stretches include
// their last frame.
bool frameLoud(const Stereo& s, size_t i, double level) {
    return std::fabs(s.left[i]) > level || std::fabs(s.right[i]) > level;
}

}  // namespace

namespace {

Stereo stereoOfSamples(const int16_t* samples, size_t count, int rate) {
    Stereo s;
    s.rate = rate;
    for (size_t i = 0; i + 1 < count; i += 2) {
        s.left.push_back(samples[i] / 32768.0);
        s.right.push_back(samples[i + 1] / 32768.0);
    }
    return s;
}

}  // namespace

Stereo stereoOfBytes(const std::string& bytes, int rate) {
    // Whole frames of 4 bytes only: 11 bytes give 2 frames, or 4 samples, and the last 3 bytes are
    // dropped.
    std::vector<int16_t> samples(bytes.size() / 4 * 2);
    memcpy(samples.data(), bytes.data(), samples.size() * sizeof(int16_t));
    return stereoOfSamples(samples.data(), samples.size(), rate);
}

Stereo stereoOf(const DspCapture& capture) {
    if (!capture.valid || capture.channels != 2 || capture.bits != 16)
        return Stereo();
    return stereoOfSamples(capture.samples.data(), capture.samples.size(), capture.rate);
}

Stereo loadCapture(const std::string& path) {
    return stereoOf(readDspCapture(path));
}

void soundRegion(const Stereo& s, double level, size_t* first, size_t* last) {
    *first = 1;
    *last = 0;
    bool found = false;
    for (size_t i = 0; i < s.left.size(); i++) {
        if (frameLoud(s, i, level)) {
            if (!found)
                *first = i;
            found = true;
            *last = i;
        }
    }
}

double rms(const std::vector<double>& x, size_t from, size_t to) {
    double sum = 0;
    if (to > x.size())
        to = x.size();
    // Keeps an empty range from dividing by zero, also one that became empty through the cut
    // above.
    if (to <= from)
        return 0;
    for (size_t i = from; i < to; i++)
        sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double zeroCrossingHz(const std::vector<double>& x, size_t from, size_t to, int rate) {
    if (to > x.size())
        to = x.size();
    // A crossing needs a negative sample followed by one at or above zero, so -1, 0, 1 counts
    // once.
    int crossings = 0;
    for (size_t i = from + 1; i < to; i++)
        if (x[i - 1] < 0 && x[i] >= 0)
            crossings++;
    return to > from ? crossings * static_cast<double>(rate) / static_cast<double>(to - from) : 0;
}

size_t longestQuiet(const Stereo& s, size_t from, size_t to, double level) {
    size_t best = 0, run = 0;
    for (size_t i = from; i < to && i < s.left.size(); i++) {
        run = frameLoud(s, i, level) ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

std::vector<Stretch> soundStretches(const Stereo& s, double level, size_t splitFrames) {
    std::vector<Stretch> stretches;
    for (size_t frame = 0; frame < s.left.size(); frame++) {
        if (!frameLoud(s, frame, level))
            continue;
        // With splitFrames 10 and a last loud frame of 100, frame 110 extends the stretch and
        // frame 111 starts a new one.
        if (!stretches.empty() && frame - stretches.back().last <= splitFrames)
            stretches.back().last = frame;
        else
            stretches.push_back({frame, frame});
    }
    return stretches;
}

std::string describeStretches(const std::vector<Stretch>& stretches, int rate) {
    std::string text;
    char line[96];
    for (const auto& s : stretches) {
        // The last frame is inclusive, hence + 1: frames 22050 to 44099 at 22050 Hz print as 1.000
        // s, 1.000 s long.
        snprintf(line, sizeof line, " [%.3f s, %.3f s long]", s.first / static_cast<double>(rate),
                 (s.last - s.first + 1) / static_cast<double>(rate));
        text += line;
    }
    return text.empty() ? " none" : text;
}
