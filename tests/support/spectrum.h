// The spectrum of a recording, for measuring what is not the tone (a zipper of stepped gains, images and
// aliases): a windowed FFT and the energy of a band against the tone's.
#pragma once
#include <cstddef>
#include <vector>

// Power in each bin 0 .. n/2 of n samples of x from `from` (n a power of two), under a 4-term
// Blackman-Harris window (side lobes 92 dB down), so a tone's leakage stays out of bins a few away.
std::vector<double> powerSpectrum(const std::vector<double>& x, size_t from, size_t n);

// The energy in lo..hi Hz outside the tone's band toneLo..toneHi, against the energy inside it, in dB.
double offToneDb(const std::vector<double>& power, int rate, double lo, double hi, double toneLo,
                 double toneHi);
