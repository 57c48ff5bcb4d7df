// A windowed radix-2 FFT and band energies, for what is not the tone in a recording.
#include "spectrum.h"

#include <cmath>
#include <algorithm>
#include <complex>

// Measures how much energy a recording holds outside its tone. powerSpectrum windows n samples,
// padding with zeros past the end of x, and transforms them in place; offToneDb then sums the
// resulting bins into tone and off-tone energy and gives their ratio.
std::vector<double> powerSpectrum(const std::vector<double>& x, size_t from, size_t n) {
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; i++) {
        double p = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
        double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        a[i] = from + i < x.size() ? x[from + i] * w : 0;
    }
    // Puts the samples in bit-reversed order, which the in-place passes below need: for n = 8,
    // index 1 (001) trades with 4 (100). Testing i < j swaps each pair once.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> turn = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; k++) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= turn;
            }
        }
    }
    std::vector<double> power(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; k++)
        power[k] = std::norm(a[k]);
    return power;
}

double offToneDb(const std::vector<double>& power, int rate, double lo, double hi, double toneLo,
                 double toneHi) {
    // Undoes the n / 2 + 1 bin count: 1025 bins mean n = 2048.
    size_t n = (power.size() - 1) * 2;
    double off = 0, tone = 0;
    for (size_t k = 0; k < power.size(); k++) {
        double hz = static_cast<double>(k) * rate / static_cast<double>(n);
        if (hz >= toneLo && hz <= toneHi)
            tone += power[k];
        else if (hz >= lo && hz <= hi)
            off += power[k];
    }
    // The floors keep silence from causing a division by zero or the logarithm of zero.
    return 10 * std::log10(std::max(off, 1e-300) / std::max(tone, 1e-300));
}
