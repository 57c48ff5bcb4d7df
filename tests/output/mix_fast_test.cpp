// The fast mixer arithmetic against the reference: identical output on random and exhaustive inputs,
// over every amplitude from -200 to 300, extreme settings and balances across the whole int range.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "output/mix_arithmetic.h"
#include "output/mix_fast.h"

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

// Mixes the chunk into copies of start, by the reference and by each build of the fast loop (the SSE4.1 and
// AVX2 ones only where the processor has them); describes the first difference, if any.
::testing::AssertionResult sameMix(const std::vector<int16_t>& chunk, const std::vector<int16_t>& start,
                                   int32_t amplitude, int32_t balance) {
    std::vector<unsigned char> bytes = sampleBytes(chunk);
    std::vector<int16_t> reference = start;
    int n = static_cast<int>(chunk.size());
    mixAddChunk(reference.data(), bytes.data(), n, amplitude, balance);
    for (int level : {kMixFastBaseline, kMixFastSse41, kMixFastAvx2}) {
        std::vector<int16_t> fast = start;
        mixAddChunkFastAt(level, fast.data(), bytes.data(), n, amplitude, balance);
        for (int i = 0; i < n; i++)
            if (reference[i] != fast[i])
                return ::testing::AssertionFailure()
                       << "level " << level << ", amplitude " << amplitude << " balance " << balance << " n "
                       << n << ": sample " << i << " = " << chunk[i] << " onto " << start[i] << " gives "
                       << fast[i] << ", reference " << reference[i];
    }
    return ::testing::AssertionSuccess();
}

// Mix buffer contents: mostly moderate, some at and near both limits.
std::vector<int16_t> randomBuffer(std::mt19937& random, size_t n) {
    std::vector<int16_t> v(n);
    for (auto& x : v) {
        unsigned pick = random() % 8;
        if (pick == 0)
            x = static_cast<int16_t>(32767 - static_cast<int>(random() % 64));
        else if (pick == 1)
            x = static_cast<int16_t>(-32768 + static_cast<int>(random() % 64));
        else
            x = static_cast<int16_t>(random());
    }
    return v;
}

// Balances across the range the reference handles: the 32-bit band, the fast band, their edges, the edges of
// the whole gains at amplitude 100 (|2 x balance| or |200 - 2 x balance| up to 327), and values out to both
// ends of int.
int32_t pickBalance(std::mt19937& random, int round) {
    static const int32_t edges[] = {0,       50,          100,     -227,      327,      -228,    328,
                                    -524,    624,         -525,    625,       -63,      -64,     163,
                                    164,     -1,          101,     1000000,   -1000000, INT_MAX, INT_MIN + 1,
                                    INT_MIN, INT_MAX - 1, 1 << 30, -(1 << 30)};
    switch (round % 4) {
        case 0:
            return edges[random() % (sizeof edges / sizeof edges[0])];
        case 1:
            return static_cast<int32_t>(random() % 555) - 227;
        case 2:
            return static_cast<int32_t>(random() % 1149) - 524;
        default:
            return static_cast<int32_t>(random());
    }
}

}  // namespace

// Every 16-bit sample value, in a fresh random order each time, at every amplitude from -200 to 300.
TEST(MixFast, EverySampleAtEveryAmplitudeMatchesTheReference) {
    std::mt19937 random(20261218);
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++)
        all[i] = static_cast<int16_t>(i - 32768);
    int round = 0;
    for (int32_t amplitude = -200; amplitude <= 300; amplitude++, round++) {
        std::shuffle(all.begin(), all.end(), random);
        // The whole range in blocks of at most 8192 samples, as the mixer's chunks are.
        for (size_t at = 0; at < all.size(); at += 8192) {
            std::vector<int16_t> chunk(all.begin() + at, all.begin() + at + 8192);
            int32_t balance = pickBalance(random, round + static_cast<int>(at / 8192));
            ASSERT_TRUE(sameMix(chunk, randomBuffer(random, chunk.size()), amplitude, balance));
        }
    }
}

// Divisors at the edges of the exact steps, amplitudes far out, and chunk lengths of every parity and every
// remainder of eight and of sixteen (the AVX2 build's steps, the longer one reading two samples ahead),
// including lengths that end inside an internal pass.
TEST(MixFast, ExtremeSettingsAndOddLengthsMatchTheReference) {
    std::mt19937 random(7);
    const int32_t amplitudes[] = {INT_MIN,  INT_MIN + 1, -3276701, -3276700, -3276699, -2000000, -1048477,
                                  -1048476, -65437,      -1211,    -1210,    -100,     -28,      0,
                                  36,       68,          84,       92,       96,       97,       98,
                                  99,       100,         101,      1000,     INT_MAX};
    const int lengths[] = {1,  2,  3,  5,   6,   7,   13,  14,   15,   16,   17,   18,   19,   20,
                           33, 34, 35, 255, 256, 257, 511, 1023, 1548, 2047, 2048, 4095, 8191, 8192};
    for (int32_t amplitude : amplitudes)
        for (int length : lengths)
            for (int round = 0; round < 4; round++) {
                std::vector<int16_t> chunk = randomBuffer(random, static_cast<size_t>(length));
                ASSERT_TRUE(sameMix(chunk, randomBuffer(random, chunk.size()), amplitude,
                                    pickBalance(random, round + length)));
            }
}

// Every sample value at the edges of the AVX2 build's sixteen-sample steps: the whole gains (100 a multiple
// of the divisor, the channel's gain 100 / d x factor within 16 bits, of either sign) and the divided step
// (divisors 2 to 1311), just inside and just outside each.
TEST(MixFast, EdgesOfTheSixteenSampleStepsMatchTheReference) {
    struct Setting {
        int32_t amplitude, balance;
    };
    const Setting settings[] = {
        {100, 163},   {100, 164},    {100, -63},   {100, -64},    {99, 50}, {98, 327},   {98, 328},
        {98, -227},   {98, -228},    {96, 624},    {96, -524},    {0, 624}, {0, -524},   {50, 0},
        {75, 100},    {97, 50},      {97, 624},    {97, -524},    {1, 30},  {-1211, 70}, {-1210, 70},
        {-1211, 624}, {-1211, -524}, {-1210, 624}, {-1210, -524},
    };
    std::mt19937 random(1311);
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++)
        all[i] = static_cast<int16_t>(i - 32768);
    for (const Setting& setting : settings) {
        std::shuffle(all.begin(), all.end(), random);
        for (size_t at = 0; at < all.size(); at += 8192) {
            std::vector<int16_t> chunk(all.begin() + at, all.begin() + at + 8192);
            ASSERT_TRUE(
                sameMix(chunk, randomBuffer(random, chunk.size()), setting.amplitude, setting.balance));
        }
    }
}

// Loud sources on top of each other: the clip at each addition, from both sides.
TEST(MixFast, SaturationMatchesTheReference) {
    std::mt19937 random(99);
    std::vector<int16_t> mix(2048, 0), baseline(2048, 0), sse41(2048, 0), avx2(2048, 0), reference(2048, 0);
    for (int slot = 0; slot < 64; slot++) {
        std::vector<int16_t> chunk(2048);
        for (auto& s : chunk)
            s = static_cast<int16_t>(random() % 2 ? 32767 - random() % 8 : -32768 + random() % 8);
        int32_t amplitude = 90 + static_cast<int32_t>(random() % 11);
        int32_t balance = static_cast<int32_t>(random() % 101);
        std::vector<unsigned char> bytes = sampleBytes(chunk);
        mixAddChunk(reference.data(), bytes.data(), 2048, amplitude, balance);
        mixAddChunkFastAt(kMixFastBaseline, baseline.data(), bytes.data(), 2048, amplitude, balance);
        mixAddChunkFastAt(kMixFastSse41, sse41.data(), bytes.data(), 2048, amplitude, balance);
        mixAddChunkFastAt(kMixFastAvx2, avx2.data(), bytes.data(), 2048, amplitude, balance);
        mixAddChunkFast(mix.data(), bytes.data(), 2048, amplitude, balance);
        ASSERT_EQ(baseline, reference) << "after slot " << slot;
        ASSERT_EQ(sse41, reference) << "after slot " << slot;
        ASSERT_EQ(avx2, reference) << "after slot " << slot;
        ASSERT_EQ(mix, reference) << "after slot " << slot;
    }
}
