// The live mixer's arithmetic: the level law at full precision, the glide's formula, the model's rounding,
// and every build of the fast form against the model, sample for sample, over a table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "output/live_arithmetic.h"
#include "output/live_fast.h"

namespace {

std::vector<unsigned char> sampleBytes(const std::vector<int16_t>& samples) {
    std::vector<unsigned char> bytes(2 * samples.size());
    for (size_t i = 0; i < samples.size(); i++) {
        uint16_t u = static_cast<uint16_t>(samples[i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    return bytes;
}

// The gain of frame k as the header defines it, computed here on its own.
int64_t glideGain(int64_t from, int64_t to, int frames, int k) {
    int64_t step = (to - from) * 65536 / frames;
    int64_t at = from * 65536 + step * (k + 1);
    int64_t g = at / 65536;
    if (at % 65536 != 0 && at < 0)
        g -= 1;  // floor
    return g;
}

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

TEST(LiveGains, LevelLawAtFullPrecision) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double amplitude, balance;
        double left, right;  // expected gains as numbers; rounded to units below
    } cases[] = {
        {0.98, 0.5, 1.0, 1.0},                     // 0.02 / 0.02 = 1
        {0.0, 0.5, 0.0, 0.0},                      // a fresh slot: silence, as in the exact way
        {1e-9, 0.5, 0.02, 0.02},                   // just above 0: the quietest of the law
        {0.5, 0.5, 0.04, 0.04},                    // 0.02 / 0.5
        {0.5, 0.25, 0.02, 0.06},                   // 2 x 0.25 x 0.04, 2 x 0.75 x 0.04
        {0.905, 0.5, 0.02 / 0.095, 0.02 / 0.095},  // no hundredths
        {0.995, 0.5, 2.0, 2.0},                    // the floor of the divisor, 0.01
        {1.0, 1.0, 4.0, 0.0},                      // loudest of the law, all left
        {7.0, 0.0, 0.0, 4.0},                      // above 1 as at 1; all right
        {1.0, 3.0, 8.0, -8.0},                     // beyond the limit both ways: clamped
        {-1.0, 0.5, 0.0, 0.0},                     // below 0: silence
        {-1e-300, 1.0, 0.0, 0.0},
        {0.0, 3.0, 0.0, 0.0},    // silent whatever the balance
        {0.9, -0.5, -0.2, 0.6},  // a balance below 0 makes the left negative
        {nan, 0.5, 0.0, 0.0},    // NaN silences
        {0.5, nan, 0.0, 0.0},
        {-inf, 0.5, 0.0, 0.0},
        {inf, 0.5, 2.0, 2.0},  // as amplitude 1
    };
    for (const auto& c : cases) {
        int32_t g[2];
        liveGainsFromLevel(c.amplitude, c.balance, g);
        EXPECT_EQ(g[0], std::llround(c.left * (1 << 24))) << c.amplitude << " " << c.balance;
        EXPECT_EQ(g[1], std::llround(c.right * (1 << 24))) << c.amplitude << " " << c.balance;
    }
}

// The law is continuous above 0: neighbouring amplitudes a ten-thousandth apart give gains within a ratio
// of each other that such a step of the exact divisor gives, and never the same gain twice where the law
// moves; from the smallest amplitude above 0 on.
TEST(LiveGains, ContinuousWithoutSteps) {
    int32_t last[2];
    liveGainsFromLevel(std::numeric_limits<double>::denorm_min(), 0.5, last);
    EXPECT_EQ(last[0], std::llround(0.02 * (1 << 24)));
    for (int i = 1; i <= 9900; i++) {
        double a = i / 10000.0;
        int32_t g[2];
        liveGainsFromLevel(a, 0.5, g);
        double exact = 0.02 / (1.0 - a) * (1 << 24);
        EXPECT_LE(std::fabs(g[0] - exact), 0.5) << a;
        EXPECT_GT(g[0], last[0]) << a;
        double ratio = static_cast<double>(g[0]) / last[0];
        EXPECT_LT(ratio, 1.0 + 1.1e-4 / (1.0 - a)) << a;
        last[0] = g[0];
    }
}

TEST(LiveGlide, FormulaEndsAtTheTargetAndStaysOnTheLine) {
    const int32_t values[] = {0,
                              1,
                              -1,
                              7,
                              kLiveGainOne,
                              -kLiveGainOne,
                              671089,
                              kLiveGainLimit,
                              -kLiveGainLimit,
                              kLiveGainLimit - 1};
    const int lengths[] = {1, 2, 3, 5, 64, 255, 256, 441, 1000, 2047, 2048};
    for (int32_t from : values)
        for (int32_t to : values)
            for (int frames : lengths) {
                int32_t f[2] = {from, to}, t[2] = {to, from};
                LiveGlide glide = liveGlidePlan(f, t, frames);
                for (int k = 0; k < frames; k++) {
                    ASSERT_EQ(liveGlideGain(glide, k, 0), glideGain(from, to, frames, k))
                        << from << " " << to << " " << frames << " " << k;
                    ASSERT_EQ(liveGlideGain(glide, k, 1), glideGain(to, from, frames, k));
                    double line = from + (static_cast<double>(to) - from) * (k + 1) / frames;
                    // The floor, and the step's truncation of less than 2^-16 units per frame.
                    ASSERT_LT(std::fabs(liveGlideGain(glide, k, 0) - line), 1.0 + frames / 65536.0);
                }
                int32_t last = liveGlideGain(glide, frames - 1, 0);
                if (to >= from)
                    EXPECT_TRUE(last == to || last == to - 1) << from << " " << to << " " << frames;
                else
                    EXPECT_EQ(last, to) << from << " " << to << " " << frames;
            }
}

// Sample values through the model with known gains: rounding to nearest, halves up, and the one clamp.
TEST(LiveModel, RoundsHalvesUpAndClampsOnce) {
    int32_t half[2] = {kLiveGainOne / 2, kLiveGainOne / 2};
    LiveGlide still = liveGlidePlan(half, half, 4);
    std::vector<int16_t> s = {3, -3, 1, -1, 32767, -32768, 0, 2};
    std::vector<unsigned char> bytes = sampleBytes(s);
    std::vector<int32_t> mix(8, 0);
    liveAddGlide(mix.data(), bytes.data(), 8, 0, still);
    std::vector<int32_t> expected = {2, -1, 1, 0, 16384, -16384, 0, 1};
    EXPECT_EQ(mix, expected);

    int32_t loud[2] = {kLiveGainLimit, -kLiveGainLimit};
    LiveGlide max = liveGlidePlan(loud, loud, 4);
    std::vector<int32_t> sums(8, 0);
    liveAddGlide(sums.data(), bytes.data(), 8, 0, max);
    EXPECT_EQ(sums[4], 32767 * 8);
    EXPECT_EQ(sums[5], 32768 * 8);
    std::vector<int16_t> out(8);
    liveClipMix(out.data(), sums.data(), 8);
    EXPECT_EQ(out[4], 32767);
    EXPECT_EQ(out[5], 32767);
    EXPECT_EQ(out[0], 24);
    EXPECT_EQ(out[1], 24);
    std::vector<int32_t> edges = {32767, 32768, -32768, -32769, 1 << 25, -(1 << 25), 0, -1};
    liveClipMix(out.data(), edges.data(), 8);
    EXPECT_EQ(out, (std::vector<int16_t>{32767, 32767, -32768, -32768, 32767, -32768, 0, -1}));
}

// The model recomputed here from the header's formula on a glide, sample by sample.
TEST(LiveModel, MatchesTheFormulaSampleBySample) {
    std::mt19937 random(31);
    std::vector<int16_t> s(2 * 300);
    for (auto& x : s)
        x = static_cast<int16_t>(random());
    std::vector<unsigned char> bytes = sampleBytes(s);
    int32_t from[2] = {-123457, kLiveGainLimit}, to[2] = {kLiveGainOne * 3, 5};
    for (int first : {0, 1, 2, 7}) {
        const int frames = 300 + first;
        LiveGlide glide = liveGlidePlan(from, to, frames);
        std::vector<int32_t> mix(s.size(), 1000);
        liveAddGlide(mix.data(), bytes.data(), static_cast<int>(s.size()), first, glide);
        for (size_t i = 0; i < s.size(); i++) {
            int sample = first + static_cast<int>(i);
            int c = sample % 2;
            int64_t g = glideGain(from[c], to[c], frames, sample / 2);
            ASSERT_EQ(mix[i], 1000 + floorDiv(s[i] * g + (1 << 23), 1 << 24)) << first << " " << i;
        }
    }
}

// Each build of the fast form (those the processor lacks fall back to the best below) against the model.
::testing::AssertionResult sameSums(const std::vector<int16_t>& samples, const std::vector<int32_t>& start,
                                    int first, const LiveGlide& glide) {
    std::vector<unsigned char> bytes = sampleBytes(samples);
    int n = static_cast<int>(samples.size());
    std::vector<int32_t> model = start;
    liveAddGlide(model.data(), bytes.data(), n, first, glide);
    for (int level : {kMixFastBaseline, kMixFastSse41, kMixFastAvx2, kMixFastBest}) {
        std::vector<int32_t> fast = start;
        liveAddGlideFastAt(level, fast.data(), bytes.data(), n, first, glide);
        for (int i = 0; i < n; i++)
            if (fast[i] != model[i])
                return ::testing::AssertionFailure()
                       << "level " << level << " n " << n << " first " << first << " from " << glide.from[0]
                       << "," << glide.from[1] << " step " << glide.step[0] << "," << glide.step[1]
                       << ": sample " << i << " = " << samples[i] << " gives " << fast[i] << ", model "
                       << model[i];
    }
    return ::testing::AssertionSuccess();
}

enum SampleKind { kRandom, kMaximum, kMinimum, kAlternate, kSmall };

std::vector<int16_t> samplesOf(SampleKind kind, int n, std::mt19937& random) {
    std::vector<int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        switch (kind) {
            case kRandom:
                s[i] = static_cast<int16_t>(random());
                break;
            case kMaximum:
                s[i] = 32767;
                break;
            case kMinimum:
                s[i] = -32768;
                break;
            case kAlternate:
                s[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
                break;
            case kSmall:
                s[i] = static_cast<int16_t>(static_cast<int>(random() % 7) - 3);
                break;
        }
    }
    return s;
}

TEST(LiveFast, SameAsTheModelOverATableOfCases) {
    std::mt19937 random(2026);
    struct Gains {
        int32_t from[2], to[2];
    } gains[] = {
        {{0, 0}, {0, 0}},                                                        // silent
        {{kLiveGainOne, kLiveGainOne}, {kLiveGainOne, kLiveGainOne}},            // unity, still
        {{0, 0}, {kLiveGainLimit, kLiveGainLimit}},                              // up from 0 to the maximum
        {{kLiveGainLimit, kLiveGainLimit}, {0, 0}},                              // down to 0
        {{-kLiveGainLimit, kLiveGainLimit}, {kLiveGainLimit, -kLiveGainLimit}},  // across, both ways
        {{671089, 2013266}, {335544, 16777216}},             // moderate glides of both kinds
        {{1, -1}, {-1, 1}},                                  // the smallest gains
        {{kLiveGainOne / 2, 3}, {kLiveGainOne / 2 + 1, 3}},  // rounding halves
        {{kLiveGainLimit - 1, -kLiveGainLimit + 1}, {kLiveGainLimit, -kLiveGainLimit}},
    };
    const int lengths[] = {0,  1,  2,  3,   4,   5,   7,   8,   9,   15,   16,  17,
                           18, 31, 33, 255, 256, 257, 511, 512, 513, 1023, 4096};
    const int firsts[] = {0, 1, 2, 3, 6, 101};
    for (const auto& g : gains)
        for (int n : lengths)
            for (int first : firsts)
                for (SampleKind kind : {kRandom, kMaximum, kMinimum, kAlternate, kSmall}) {
                    int frames = (first + n + 1) / 2;
                    if (frames > kLiveMaxFrames || frames == 0)
                        frames = frames == 0 ? 1 : kLiveMaxFrames;
                    if (first + n > 2 * frames)
                        continue;
                    LiveGlide glide = liveGlidePlan(g.from, g.to, frames);
                    std::vector<int32_t> start(static_cast<size_t>(n));
                    for (auto& x : start)
                        x = static_cast<int32_t>(random() % (1 << 26)) - (1 << 25);
                    ASSERT_TRUE(sameSums(samplesOf(kind, n, random), start, first, glide));
                }
}

// Every sample value at gains and glides drawn at random, in chunks of random length and start.
TEST(LiveFast, EverySampleValueAtRandomGlides) {
    std::mt19937 random(48000);
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++)
        all[static_cast<size_t>(i)] = static_cast<int16_t>(i - 32768);
    for (int round = 0; round < 40; round++) {
        std::shuffle(all.begin(), all.end(), random);
        size_t at = 0;
        while (at < all.size()) {
            int first = static_cast<int>(random() % 64);
            int n = static_cast<int>(random() % 1500);
            if (at + static_cast<size_t>(n) > all.size())
                n = static_cast<int>(all.size() - at);
            int frames = (first + n + 1) / 2 + static_cast<int>(random() % 32);
            if (frames > kLiveMaxFrames)
                frames = kLiveMaxFrames;
            int32_t from[2], to[2];
            for (int c = 0; c < 2; c++) {
                from[c] = static_cast<int32_t>(random() % (2u * kLiveGainLimit + 1)) - kLiveGainLimit;
                to[c] = static_cast<int32_t>(random() % (2u * kLiveGainLimit + 1)) - kLiveGainLimit;
            }
            std::vector<int16_t> chunk(all.begin() + static_cast<long>(at),
                                       all.begin() + static_cast<long>(at) + n);
            std::vector<int32_t> start(static_cast<size_t>(n), static_cast<int32_t>(random() % 1000) - 500);
            ASSERT_TRUE(sameSums(chunk, start, first, liveGlidePlan(from, to, frames)));
            at += static_cast<size_t>(n);
        }
    }
}

}  // namespace
