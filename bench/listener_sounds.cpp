// The listener benchmark's sounds, computed the same way for the files and for the measures.
#include "listener_sounds.h"

#include <cmath>
#include <cstdint>

#include "wav_writer.h"

// Computes the benchmark's sounds as samples within kSoundPeak of zero and writes them as 16-bit
// WAV files. The generators depend only on their arguments and the constants, so calling one again
// gives the signal a file was made from, before soundWrite rounds it.
std::vector<double> soundLoop(double hz) {
    std::vector<double> x(kSoundRate);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = kSoundPeak * std::sin(2 * M_PI * hz * static_cast<double>(i) / kSoundRate);
    return x;
}

std::vector<double> soundSweep() {
    size_t frames = static_cast<size_t>(kSweepSeconds * kSoundRate);
    std::vector<double> x(frames);
    double k = std::log(kSweepHighHz / kSweepLowHz);
    for (size_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / kSoundRate;
        // The integral of a frequency that grows by equal factors in equal times: 200 Hz at the
        // start, 2000 Hz after 2 s, 20000 Hz at 4 s.
        double phase = 2 * M_PI * kSweepLowHz * kSweepSeconds / k * (std::exp(t / kSweepSeconds * k) - 1);
        x[i] = kSoundPeak * std::sin(phase);
    }
    return x;
}

std::vector<double> soundTonePair() {
    size_t tone = static_cast<size_t>(kToneSeconds * kSoundRate);
    size_t gap = static_cast<size_t>(kToneGapSeconds * kSoundRate);
    std::vector<double> x(2 * tone + gap, 0.0);
    for (size_t i = 0; i < tone; i++) {
        double t = static_cast<double>(i) / kSoundRate;
        x[i] = kSoundPeak * std::sin(2 * M_PI * kLowToneHz * t);
        x[tone + gap + i] = kSoundPeak * std::sin(2 * M_PI * kHighToneHz * t);
    }
    return x;
}

bool soundWrite(const std::string& path, const std::vector<double>& samples) {
    std::vector<int16_t> pcm(samples.size());
    // Nothing is clamped, so samples must lie within -1 to 1; a peak of 0.4 becomes 13107.
    for (size_t i = 0; i < samples.size(); i++)
        pcm[i] = static_cast<int16_t>(std::lround(samples[i] * 32767));
    WavFormat format;
    format.channels = 1;
    format.sampleRate = kSoundRate;
    return wavWriteFile(path, wavCanonical(format, wavSampleBytes(pcm)));
}

// Gives 200 to 1750 Hz for sources 0 to 31, whole numbers so that each one-second loop closes
// without a jump.
double soundBusyHz(int source) {
    return 200 + 50 * source;
}
