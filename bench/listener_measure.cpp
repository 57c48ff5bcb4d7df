// The listener benchmark's measures, on spectra of whole stretches (a radix-2 transform) and fits over short
// windows.
#include "listener_measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>

#include "listener_sounds.h"

namespace {

using Spectrum = std::vector<std::complex<double>>;

// Doubles from 1, so 0 and 1 both give 1 and 48000 gives 65536. The transform accepts only such
// lengths.
size_t powerOfTwoAtLeast(size_t n) {
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// In-place radix-2 Fourier transform; a.size() must be a power of two. The forward direction is
// left unscaled and the inverse divides by n, so one after the other gives back the input.
void transform(Spectrum& a, bool inverse) {
    size_t n = a.size();
    // Puts the entries in bit-reversed order: j counts along with i, but carries from the top bit
    // down. For n = 8, i = 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j moves each pair
    // once; a second swap would undo the first.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass joins neighbouring transforms of len / 2 into one of len, until one block covers
    // the whole array.
    for (size_t len = 2; len <= n; len <<= 1) {
        double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
        std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; k++) {
                std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& v : a)
            v /= static_cast<double>(n);
}

// The spectrum of x[from, to) times a window (null: none), zero-padded to a power of two.
Spectrum spectrumOf(const std::vector<double>& x, size_t from, size_t to, bool windowed) {
    // An empty or reversed range becomes two zero bins. The end is not clamped here, so a
    // non-empty range must lie within x.
    size_t n = to > from ? to - from : 0;
    Spectrum a(powerOfTwoAtLeast(std::max<size_t>(n, 2)));
    for (size_t i = 0; i < n; i++) {
        double w = 1;
        if (windowed) {
            // 4-term Blackman-Harris: side lobes 92 dB down, so a loud tone hides no quiet energy.
            double p = 2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1);
            w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        }
        a[i] = x[from + i] * w;
    }
    transform(a, false);
    return a;
}

// Bin 1024 of a 65536-point spectrum at 48000 Hz lies at 750 Hz.
double binHz(size_t k, size_t n, int rate) {
    return static_cast<double>(k) * rate / static_cast<double>(n);
}

// A pass band with edges eased over 50 Hz (raised cosine), so the filter rings little.
double bandGain(double hz, double low, double high) {
    // The easing lies outside the band, which itself keeps full gain: for 800 to 960 Hz the gain
    // is 0 at 750, 0.5 at 775 and 1 from 800 on.
    const double ease = 50;
    if (hz < low - ease || hz > high + ease)
        return 0;
    if (hz < low)
        return 0.5 - 0.5 * std::cos(M_PI * (hz - (low - ease)) / ease);
    if (hz > high)
        return 0.5 + 0.5 * std::cos(M_PI * (hz - high) / ease);
    return 1;
}

// Scales the spectrum by a real gain and transforms back. No phase is changed, so what happens at
// a frame of x stays at that frame of the result.
std::vector<double> filtered(const std::vector<double>& x, int rate,
                             const std::function<double(double)>& gain) {
    Spectrum a = spectrumOf(x, 0, x.size(), false);
    size_t n = a.size();
    for (size_t k = 0; k <= n / 2; k++) {
        double g = gain(binHz(k, n, rate));
        a[k] *= g;
        // Bins k and n - k are a conjugate pair and need the same gain for the output to stay
        // real. Bin 0 has no partner inside the array, and n / 2 is its own and would be scaled
        // twice.
        if (k != 0 && k != n / 2)
            a[n - k] *= g;
    }
    transform(a, true);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < y.size(); i++)
        y[i] = a[i].real();
    return y;
}

// Sums one side of the spectrum, without bin 0 and the middle bin. The upper edge is exclusive, so
// bands that touch do not count a bin twice.
double bandEnergy(const Spectrum& a, int rate, double low, double high) {
    double sum = 0;
    size_t n = a.size();
    for (size_t k = 1; k < n / 2; k++) {
        double hz = binHz(k, n, rate);
        if (hz >= low && hz < high)
            sum += std::norm(a[k]);
    }
    return sum;
}

bool nonToneHz(double hz) {
    return hz >= 20 && hz <= 10000 && (hz < 800 || hz > 960);
}

std::vector<double> slice(const std::vector<double>& x, size_t from, size_t to) {
    // A stretch running past the end is cut short, and one starting there comes back empty.
    to = std::min(to, x.size());
    return from < to
               ? std::vector<double>(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(to))
               : std::vector<double>();
}

// For power ratios, hence 10 and not 20. A ratio of zero, or one that is not a number, gives the
// floor of -300.
double db(double ratio) {
    return ratio > 0 ? 10 * std::log10(ratio) : -300;
}

}  // namespace

std::vector<double> measureBand(const std::vector<double>& x, int rate, double lowHz, double highHz) {
    return filtered(x, rate, [&](double hz) { return bandGain(hz, lowHz, highHz); });
}

// Works in two passes: the windowed spectrum gives db and loudestHz, then filtering in time gives
// the envelope fields. Those keep their zeros when the stretch is too short for the second pass.
NonTone measureNonTone(const Stereo& s, size_t from, size_t to) {
    NonTone result;
    double tone = 0, other = 0;
    std::vector<double> lineSum;
    size_t n = 0;
    for (const auto* channel : {&s.left, &s.right}) {
        Spectrum a = spectrumOf(*channel, from, to, true);
        n = a.size();
        // Only the first channel grows the vector; the second finds it at full size and adds to
        // the same lines.
        lineSum.resize(n / 2, 0.0);
        for (size_t k = 1; k < n / 2; k++) {
            double hz = binHz(k, n, s.rate);
            if (hz >= 800 && hz <= 960) {
                tone += std::norm(a[k]);
            } else if (nonToneHz(hz)) {
                other += std::norm(a[k]);
                lineSum[k] += std::norm(a[k]);
            }
        }
    }
    size_t loudest = static_cast<size_t>(std::max_element(lineSum.begin(), lineSum.end()) - lineSum.begin());
    result.loudestHz = binHz(loudest, n, s.rate);
    // Window and transform length weigh on both sums alike and cancel in the ratio.
    result.db = db(other / tone);

    // The envelope of what is not the tone, in 0.5 ms pieces, 150 ms clear of the ends, where the filter
    // rings with the cut.
    std::vector<double> pieces;
    double tonePower = 0;
    // At 48000 Hz a piece is 24 frames and an edge 7200.
    size_t piece = static_cast<size_t>(s.rate / 2000), edge = static_cast<size_t>(s.rate * 3 / 20);
    std::vector<double> residual[2], toneOnly[2];
    const std::vector<double>* channels[2] = {&s.left, &s.right};
    for (int c = 0; c < 2; c++) {
        std::vector<double> part = slice(*channels[c], from, to);
        // The difference of the two gains is a wide band with a notch: 1 at 750 Hz, 0.5 at 775 and
        // 0 from 800 to 960.
        residual[c] = filtered(part, s.rate,
                               [](double hz) { return bandGain(hz, 20, 10000) - bandGain(hz, 800, 960); });
        toneOnly[c] = measureBand(part, s.rate, 800, 960);
    }
    size_t count = residual[0].size();
    // Leaves at least four pieces between the edges, 14496 frames in all at 48000 Hz. It also
    // keeps count - edge from wrapping below zero and the later divisions by piece counts from
    // being by zero.
    if (count < 2 * edge + 4 * piece)
        return result;
    size_t toneFrames = 0;
    for (size_t i = edge; i < count - edge; i++) {
        tonePower += toneOnly[0][i] * toneOnly[0][i] + toneOnly[1][i] * toneOnly[1][i];
        toneFrames++;
    }
    tonePower /= static_cast<double>(toneFrames);
    // A remainder shorter than a piece is dropped. Both channels are added, as in tonePower, so
    // the ratios compare like with like.
    for (size_t p = edge; p + piece <= count - edge; p += piece) {
        double e = 0;
        for (size_t i = p; i < p + piece; i++)
            e += residual[0][i] * residual[0][i] + residual[1][i] * residual[1][i];
        pieces.push_back(e / static_cast<double>(piece));
    }
    double mean = 0, peak = 0;
    for (double e : pieces) {
        mean += e;
        peak = std::max(peak, e);
    }
    mean /= static_cast<double>(pieces.size());
    result.peakDb = db(peak / tonePower);
    result.meanDb = db(mean / tonePower);

    // A period in the envelope: the strongest line of its spectrum against the median line.
    std::vector<double> centred(pieces.size());
    // Taking out the mean and easing the ends to zero (a Hann window) keeps the steady level from
    // leaking into the low lines searched below.
    for (size_t i = 0; i < pieces.size(); i++) {
        double w =
            0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(pieces.size() - 1));
        centred[i] = (pieces[i] - mean) * w;
    }
    Spectrum e = spectrumOf(centred, 0, centred.size(), false);
    // Pieces of 0.5 ms come 2000 to the second, so the spectrum reaches 1000 Hz, beyond the 500
    // searched.
    int pieceRate = 2000;
    std::vector<double> lines;
    double best = 0;
    for (size_t k = 1; k < e.size() / 2; k++) {
        double hz = binHz(k, e.size(), pieceRate);
        if (hz < 5 || hz > 500)
            continue;
        double v = std::norm(e[k]);
        lines.push_back(v);
        if (v > best) {
            best = v;
            result.burstHz = hz;
        }
    }
    if (!lines.empty()) {
        // The median is hardly moved by the strong line itself. This call reorders lines, which is
        // why burstHz was noted during the loop.
        std::nth_element(lines.begin(), lines.begin() + static_cast<long>(lines.size() / 2), lines.end());
        result.burstDb = db(best / lines[lines.size() / 2]);
    }
    return result;
}

GainStep measureGainStep(const Stereo& s, size_t from, size_t to, double hz) {
    GainStep result;
    // 2 ms, 96 frames at 48000 Hz.
    size_t w = static_cast<size_t>(std::lround(0.002 * s.rate));
    to = std::min(to, s.left.size());
    if (to <= from + 4 * w)
        return result;
    size_t n = to - from;
    for (const auto* channel : {&s.left, &s.right}) {
        // Running sums for a least-squares fit of a sin + b cos over any window.
        std::vector<double> ss(n + 1), cc(n + 1), sc(n + 1), xs(n + 1), xc(n + 1);
        // Entry i + 1 holds the sum over the first i + 1 frames, so any window [a, b) costs one
        // subtraction per sum. That makes a fit at every frame affordable.
        for (size_t i = 0; i < n; i++) {
            double phase = 2 * M_PI * hz * static_cast<double>(from + i) / s.rate;
            double sn = std::sin(phase), cs = std::cos(phase), x = (*channel)[from + i];
            ss[i + 1] = ss[i] + sn * sn;
            cc[i + 1] = cc[i] + cs * cs;
            sc[i + 1] = sc[i] + sn * cs;
            xs[i + 1] = xs[i] + x * sn;
            xc[i + 1] = xc[i] + x * cs;
        }
        // Solves the 2x2 normal equations for the sine and cosine parts and returns their joint
        // amplitude, whatever the tone's phase. The window need not hold whole cycles. A
        // determinant of zero means the two parts cannot be told apart, and counts as level 0.
        auto level = [&](size_t a, size_t b) {
            double s2 = ss[b] - ss[a], c2 = cc[b] - cc[a], m = sc[b] - sc[a];
            double p = xs[b] - xs[a], q = xc[b] - xc[a];
            double det = s2 * c2 - m * m;
            if (det <= 0)
                return 0.0;
            double u = (p * c2 - q * m) / det, v = (q * s2 - p * m) / det;
            return std::sqrt(u * u + v * v);
        };
        double loudest = 0;
        // A coarse scan, every 25 frames at 48000 Hz, is enough for a threshold.
        for (size_t b = w; b + w <= n; b += w / 4 + 1)
            loudest = std::max(loudest, level(b - w, b));
        for (size_t b = w; b + w <= n; b++) {
            double before = level(b - w, b), after = level(b, b + w);
            // A tenth in amplitude is 20 dB. Near silence a tiny change would make a huge ratio
            // and pass for a step.
            if (std::min(before, after) < 0.1 * loudest)
                continue;
            // Amplitudes, hence 20; halving and doubling both count as 6.02 dB. Both channels
            // compete for the one result, and the first of equal steps stays.
            double step = std::fabs(20 * std::log10(after / before));
            if (step > result.db) {
                result.db = step;
                result.frame = from + b;
            }
        }
    }
    return result;
}

double measureBandwidth(const Stereo& s, size_t from, size_t to, const std::vector<double>& source,
                        int sourceRate) {
    Spectrum left = spectrumOf(s.left, from, to, false), right = spectrumOf(s.right, from, to, false);
    Spectrum src = spectrumOf(source, 0, source.size(), false);
    // The summed power grows with the transform length and with the sample rate. Dividing by both
    // lets recording and source be compared at different lengths and rates.
    auto energy = [](const Spectrum& a, int rate, double low, double high) {
        return bandEnergy(a, rate, low, high) / (static_cast<double>(a.size()) * rate);
    };
    auto response = [&](double centre) {
        // The band reaches 1/96 octave to each side: 992.8 to 1007.2 Hz around 1000.
        double low = centre / std::pow(2.0, 1.0 / 96), high = centre * std::pow(2.0, 1.0 / 96);
        double heard = energy(left, s.rate, low, high) + energy(right, s.rate, low, high);
        return db(heard / energy(src, sourceRate, low, high));
    };
    double reference = response(1000);
    double previousHz = 1000, previousDb = 0;
    // The last band whose upper edge the sweep still reaches.
    double top = std::min(kSweepHighHz, 0.5 * s.rate) / std::pow(2.0, 1.0 / 96);
    // Centres move by 1/192 octave, a quarter of a band, so neighbouring bands overlap.
    for (double centre = 1000; centre <= top; centre *= std::pow(2.0, 1.0 / 192)) {
        double level = response(centre) - reference;
        if (level < -3) {
            // Interpolates between the last centre still within 3 dB and this one: -2 dB followed
            // by -4 dB gives t = 0.5, the midpoint.
            double t = (-3 - previousDb) / (level - previousDb);
            return previousHz + t * (centre - previousHz);
        }
        previousHz = centre;
        previousDb = level;
    }
    // The level never fell by 3 dB, so this is the last centre tested and the true limit may lie
    // higher.
    return previousHz;
}

// The sum is not divided by the length, so only levels from stretches of equal length compare
// directly.
double measureToneDb(const Stereo& s, size_t from, size_t to, double hz) {
    double sum = 0;
    for (const auto* channel : {&s.left, &s.right}) {
        Spectrum a = spectrumOf(*channel, from, to, true);
        sum += bandEnergy(a, s.rate, hz - 100, hz + 100);
    }
    return db(sum);
}

long long measureOnset(const std::vector<double>& left, const std::vector<double>& right, size_t from,
                       size_t to, double level) {
    // Stops at the shorter channel; a start beyond it gives -1.
    to = std::min({to, left.size(), right.size()});
    for (size_t i = from; i < to; i++)
        if (std::fabs(left[i]) > level || std::fabs(right[i]) > level)
            return static_cast<long long>(i);
    return -1;
}

double measureQuantile(const std::vector<double>& left, const std::vector<double>& right, size_t from,
                       size_t to, double q) {
    to = std::min({to, left.size(), right.size()});
    std::vector<double> v;
    for (size_t i = from; i < to; i++)
        v.push_back(std::max(std::fabs(left[i]), std::fabs(right[i])));
    if (v.empty())
        return 0;
    // The cap lets q = 1 give the largest value. There is no interpolation: of 10 values, q = 0.5
    // picks index 5, the sixth smallest.
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}
