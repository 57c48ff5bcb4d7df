// The sounds the listener benchmark plays: 48000 Hz mono loops of whole cycles, a sweep and a pair of tones,
// as samples (the measures compare against them) and as WAV files (what the players load).
#pragma once
#include <string>
#include <vector>

constexpr int kSoundRate = 48000;
constexpr double kSoundPeak = 0.4;  // of full scale: room for a channel at twice the gain
constexpr double kPanHz = 880;      // the moving and the still tone
constexpr double kCueHz = 2000;     // what the latency scenes listen for
constexpr double kBedHz = 440;      // what plays meanwhile in "switched on while another plays"
constexpr double kSweepLowHz = 200, kSweepHighHz = 20000, kSweepSeconds = 4;
constexpr double kLowToneHz = 5000, kHighToneHz = 15000;
constexpr double kToneSeconds = 1, kToneGapSeconds = 0.3;

// One second of a sine (a whole number of cycles for the integer frequencies used here, so it loops clean).
std::vector<double> soundLoop(double hz);
// An exponential sweep from kSweepLowHz to kSweepHighHz over kSweepSeconds.
std::vector<double> soundSweep();
// kLowToneHz for kToneSeconds, kToneGapSeconds of silence, kHighToneHz for kToneSeconds.
std::vector<double> soundTonePair();
// A 16-bit mono WAV file at kSoundRate; false when it cannot be written.
bool soundWrite(const std::string& path, const std::vector<double>& samples);
// Frequencies of the 32 loops of the processor-time scenes, one per source.
double soundBusyHz(int source);
