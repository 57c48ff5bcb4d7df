// The block mixer's per-sample arithmetic: gains, balances, truncation toward zero and saturation, each case
// with the samples it must give.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "output/mix_arithmetic.h"
#include "wav_writer.h"

namespace {

std::string le16(const std::vector<int16_t>& samples) {
    return wavSampleBytes(samples);
}

// Amplitude 98 at balance 50 has a gain of exactly 1: the block holds the source's own samples.
constexpr int kUnitAmplitude = 98;

struct GainCase {
    int amplitude;
    int balance;
    int16_t sample;
    int16_t left;  // added to an empty mix, even sample
    int16_t right;
};

int16_t mixOnce(int16_t start, int16_t sample, int amplitude, int balance, int index) {
    std::vector<int16_t> chunk(static_cast<size_t>(index + 1), 0);
    chunk[static_cast<size_t>(index)] = sample;
    std::string bytes = le16(chunk);
    std::vector<int16_t> out(chunk.size(), 0);
    out[static_cast<size_t>(index)] = start;
    mixAddChunk(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), index + 1, amplitude,
                balance);
    return out[static_cast<size_t>(index)];
}

// Each case's sample added to an empty mix, as the left (even) and as the right (odd) sample.
template <size_t N>
void expectGains(const GainCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE("amplitude " + std::to_string(c.amplitude) + " balance " + std::to_string(c.balance) +
                     " sample " + std::to_string(c.sample));
        EXPECT_EQ(mixOnce(0, c.sample, c.amplitude, c.balance, 0), c.left);
        EXPECT_EQ(mixOnce(0, c.sample, c.amplitude, c.balance, 1), c.right);
    }
}

TEST(MixArithmetic, GainsBalancesAndTruncation) {
    const GainCase cases[] = {
        // the gain table: sample 1000 at balance 50
        {1, 50, 1000, 20, 20},
        {50, 50, 1000, 40, 40},
        {90, 50, 1000, 200, 200},
        {95, 50, 1000, 400, 400},
        {98, 50, 1000, 1000, 1000},
        {99, 50, 1000, 2000, 2000},
        {100, 50, 1000, 2000, 2000},
        {250, 50, 1000, 2000, 2000},
        {-100, 50, 1000, 10, 10},
        // balance: 2 x B on the left, 200 - 2 x B on the right
        {50, 0, 1000, 0, 80},
        {50, 100, 1000, 80, 0},
        {50, 25, 1000, 20, 60},
        // both divisions truncate toward zero: -100 / 3 = -33, -3300 / 5000 = 0
        {97, 50, -1, 0, 0},
        {97, 50, -3, -2, -2},
        {97, 50, -4, -2, -2},  // -400 / 3 = -133, -13300 / 5000 = -2 (floors would give -3)
        {90, 50, -1, 0, 0},
        {0, 50, 49, 0, 0},
        // saturation of a single contribution
        {99, 50, -32768, -32768, -32768},
        {99, 50, 32767, 32767, 32767},
    };
    expectGains(cases);
}

TEST(MixArithmetic, EachAdditionSaturates) {
    // 30000 + 10000 clips to 32767; a later -10000 then starts from the clipped value.
    int16_t v = mixOnce(30000, 10000, kUnitAmplitude, 50, 0);
    EXPECT_EQ(v, 32767);
    EXPECT_EQ(mixOnce(v, -10000, kUnitAmplitude, 50, 0), 22767);
    EXPECT_EQ(mixOnce(-30000, -10000, kUnitAmplitude, 50, 1), -32768);
    EXPECT_EQ(mixOnce(-32768, 5, kUnitAmplitude, 50, 1), -32763);
}

// Balances beyond -227..327 would overflow 32 bits; they must still give truncated, saturated sums.
TEST(MixArithmetic, ExtremeSettingsSaturateWithoutOverflow) {
    const GainCase cases[] = {
        // q = 100000; even 2000 -> 40000, odd -1800 -> -36000
        {99, 1000, 1000, 32767, -32768},
        {99, 328, 32767, 32767, -32768},
        {99, -228, -32768, 32767, -32768},
        // q = 100; even -2^32 -> -85899345, odd 2^32 + 200 -> 85899349
        {INT_MAX, INT_MIN, 1, -32768, 32767},
        {INT_MAX, INT_MAX, -1, -32768, 32767},
        // divisor 100 + 2^31: q = 0
        {INT_MIN, INT_MAX, 32767, 0, 0},
        {INT_MIN, 50, -32768, 0, 0},
        // divisor 2^31 - 1 + 100: q = 1 for the largest sample, then 1 x 2^32 / 5000
        {-2147483547, 1073741824, 32767, 0, 0},
    };
    expectGains(cases);
}

// Within -227..327 the plain 32-bit steps must not overflow: the edges at a divisor of 1 give the largest
// intermediates (32768 x 100 x 654). Samples -32768, -32767, -1000, -3, -1, 0, 1, 3, 1000, 32767 are added
// to a mix that holds -15000, -12000, ..., 12000.
TEST(MixArithmetic, NarrowBalancesFollowThe32BitRule) {
    const int16_t samples[] = {-32768, -32767, -1000, -3, -1, 0, 1, 3, 1000, 32767};
    constexpr int n = static_cast<int>(sizeof samples / sizeof samples[0]);
    const struct {
        int amplitude;
        int balance;
        int16_t expected[n];
    } cases[] = {
        {99, -227, {32767, -32768, 80, -6039, -2991, 0, 2991, 6039, -80, 32767}},
        {99, 327, {-32768, 32767, -22080, -5973, -3013, 0, 3013, 5973, 22080, -32768}},
        {INT_MAX, -227, {32767, -32768, 80, -6039, -2991, 0, 2991, 6039, -80, 32767}},
        {INT_MAX, 327, {-32768, 32767, -22080, -5973, -3013, 0, 3013, 5973, 22080, -32768}},
        {100, 0, {-15000, -32768, -9000, -6012, -3000, 0, 3000, 6012, 9000, 32767}},
        {1, 50, {-15661, -12661, -9020, -6000, -3000, 0, 3000, 6000, 9020, 12661}},
        {50, 50, {-16310, -13310, -9040, -6000, -3000, 0, 3000, 6000, 9040, 13310}},
        {97, -1, {-14564, -32768, -8987, -6004, -3000, 0, 3000, 6004, 8987, 32767}},
        {97, 101, {-32768, -11564, -10346, -6000, -3001, 0, 3001, 6000, 10346, 11564}},
        {97, 250, {-32768, 32767, -12333, -5994, -3003, 0, 3003, 5994, 12333, -32768}},
        {-1000, 200, {-15238, -11881, -9007, -6000, -3000, 0, 3000, 6000, 9007, 11881}},
        {-1000000, 327, {-15000, -12000, -9000, -6000, -3000, 0, 3000, 6000, 9000, 12000}},
    };
    std::string bytes = le16(std::vector<int16_t>(std::begin(samples), std::end(samples)));
    for (const auto& c : cases) {
        int16_t out[n];
        for (int i = 0; i < n; i++)
            out[i] = static_cast<int16_t>(i * 3000 - 15000);
        mixAddChunk(out, reinterpret_cast<const unsigned char*>(bytes.data()), n, c.amplitude, c.balance);
        for (int i = 0; i < n; i++)
            EXPECT_EQ(out[i], c.expected[i])
                << "amplitude " << c.amplitude << " balance " << c.balance << " i " << i;
    }
}

}  // namespace
