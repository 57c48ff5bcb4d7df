// The live mixer in-process: each slot's glides, switching on and the fades, the reading of the sources
// (rewinds, loops within a block, the end of a pass) and the one clamp, checked sample by sample against a
// model written from the documented formula, on sources opened from WAV files that the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "control/server_reset.h"
#include "output/live_mixer.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The gain of frame k of a block's glide, from the formula of live_arithmetic.h.
int64_t glideGain(int64_t from, int64_t to, int frames, int k) {
    int64_t step = (to - from) * 65536 / frames;
    return floorDiv(from * 65536 + step * (k + 1), 65536);
}

// What the mixer should read of a source: its sample bytes and the bytes left in the pass, as streamSource
// reads (rewind when never played or at the end of a looping pass, chunks of what is left).
struct ModelSource {
    std::string data;
    bool loop = false;
    int rem = kNeverStarted;
};

// Reads one block: value[i] is block sample i where has[i].
void modelRead(ModelSource* m, int frames, std::vector<int>* value, std::vector<char>* has) {
    value->assign(2 * static_cast<size_t>(frames), 0);
    has->assign(2 * static_cast<size_t>(frames), 0);
    int size = static_cast<int>(m->data.size());
    int len = 4 * frames, pos = 0;
    for (;;) {
        int rem = m->rem;
        if (rem == kNeverStarted)
            rem = m->rem = size;
        if (rem <= 0) {
            if (!m->loop)
                return;
            rem = m->rem = size;
        }
        int chunk = rem < len ? rem : len;
        int offset = size - rem;
        m->rem = rem - chunk;
        for (int i = 0; i < chunk / 2; i++) {
            int16_t s;
            memcpy(&s, m->data.data() + offset + 2 * i, 2);
            (*value)[static_cast<size_t>(pos + i)] = s;
            (*has)[static_cast<size_t>(pos + i)] = 1;
        }
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

// Adds one slot's block to sums: its source's next samples under the glide from from to to. A glide that
// is 0 at both ends reads nothing: the source waits.
void modelAdd(ModelSource* m, const int32_t from[2], const int32_t to[2], int frames,
              std::vector<int64_t>* sums) {
    if (from[0] == 0 && from[1] == 0 && to[0] == 0 && to[1] == 0)
        return;
    std::vector<int> value;
    std::vector<char> has;
    modelRead(m, frames, &value, &has);
    for (int i = 0; i < 2 * frames; i++)
        if (has[static_cast<size_t>(i)]) {
            int64_t g = glideGain(from[i % 2], to[i % 2], frames, i / 2);
            (*sums)[static_cast<size_t>(i)] +=
                floorDiv(value[static_cast<size_t>(i)] * g + (1 << 23), 1 << 24);
        }
}

std::vector<int16_t> clipped(const std::vector<int64_t>& sums) {
    std::vector<int16_t> out(sums.size());
    for (size_t i = 0; i < sums.size(); i++)
        out[i] = static_cast<int16_t>(sums[i] > 32767 ? 32767 : (sums[i] < -32768 ? -32768 : sums[i]));
    return out;
}

// The samples of a block that are not silent.
size_t loudSamples(const std::vector<int16_t>& out) {
    return static_cast<size_t>(std::count_if(out.begin(), out.end(), [](int16_t v) { return v != 0; }));
}

std::string bytesOf(const std::vector<int16_t>& samples) {
    return wavSampleBytes(samples);
}

std::vector<int16_t> randomSamples(std::mt19937& random, int count) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (auto& x : s)
        x = static_cast<int16_t>(random());
    return s;
}

class LiveMixer : public ::testing::Test {
   protected:
    TempDir dir;
    std::mt19937 random{5};

    void SetUp() override {
        serverReset();  // the live mixer's state with the rest
        liveMixerSetRate(48000);
    }

    void TearDown() override {
        serverReset();
        liveMixerSetRate(kLiveDefaultRate);
    }

    // Registers a source of the given sample bytes in slot (not switched on), and its model.
    SoundSource* addSource(int slot, const std::string& data, bool loop, ModelSource* model,
                           uint16_t bits = 16) {
        std::string path = dir.file("slot" + std::to_string(slot) + ".wav");
        WavFormat format;
        format.bitsPerSample = bits;
        EXPECT_TRUE(wavWriteFile(path, wavCanonical(format, data)));
        SoundSource* s = openSoundFile(path.c_str());
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return nullptr;
        sources[slot] = s;
        registered[slot] = 1;
        looping[slot] = loop ? 1 : 0;
        if (slot > maxSource)
            maxSource = slot;
        if (model != nullptr) {
            model->data = data;
            model->loop = loop;
            model->rem = kNeverStarted;
        }
        return s;
    }

    // One block of the mixer into a buffer filled with a pattern first, so that every sample must be
    // written; the samples past the block must stay.
    std::vector<int16_t> block(int frames) {
        std::vector<int16_t> out(2 * static_cast<size_t>(frames) + 8, 0x5a5a);
        liveMixBlock(out.data(), frames);
        for (size_t i = 2 * static_cast<size_t>(frames); i < out.size(); i++)
            EXPECT_EQ(out[i], 0x5a5a) << "written past the block at " << i;
        out.resize(2 * static_cast<size_t>(frames));
        return out;
    }

    static std::vector<int64_t> zeros(int frames) {
        return std::vector<int64_t>(2 * static_cast<size_t>(frames), 0);
    }
};

void gainsOf(double amplitude, double balance, int32_t g[2]) {
    liveGainsFromLevel(amplitude, balance, g);
}

const int32_t kZero[2] = {0, 0};

TEST_F(LiveMixer, SilenceWhenNothingPlaysAndEveryFrameCount) {
    ModelSource m;
    addSource(0, bytesOf(randomSamples(random, 4000)), true, &m);  // registered, never switched on
    for (int frames : {1, 2, 255, 256, 2048, 2049, 5000}) {
        std::vector<int16_t> out = block(frames);
        EXPECT_EQ(loudSamples(out), 0u) << frames;
    }
    EXPECT_EQ(sources[0]->bytesRemaining, kNeverStarted);  // not read
    std::vector<int16_t> untouched(8, 77);
    liveMixBlock(untouched.data(), 0);
    liveMixBlock(untouched.data(), -5);
    EXPECT_EQ(untouched, std::vector<int16_t>(8, 77));
}

// Switched on, the slot glides from 0 to its level over the first block, then holds it, whatever the
// blocks' lengths; the level 0.98 at balance 0.5 is a gain of exactly 1, so the held blocks are the data.
TEST_F(LiveMixer, SwitchOnGlidesUpOverTheFirstBlockThenHolds) {
    ModelSource m;
    addSource(3, bytesOf(randomSamples(random, 2 * 3001)), true, &m);
    liveMixerSetLevel(3, 0.98, 0.5);
    liveMixerSwitch(3, 1);
    m.rem = static_cast<int>(m.data.size());
    int32_t unit[2];
    gainsOf(0.98, 0.5, unit);
    ASSERT_EQ(unit[0], kLiveGainOne);
    const int lengths[] = {256, 37, 1, 2048, 255, 3000, 999};
    const int32_t* from = kZero;
    for (int frames : lengths) {
        std::vector<int64_t> sums = zeros(frames);
        // A block longer than the most a block holds is mixed as blocks of that length and the rest.
        for (int done = 0; done < frames; done += kLiveMaxFrames) {
            int piece = frames - done < kLiveMaxFrames ? frames - done : kLiveMaxFrames;
            std::vector<int64_t> part = zeros(piece);
            modelAdd(&m, from, unit, piece, &part);
            std::copy(part.begin(), part.end(), sums.begin() + 2 * done);
            from = unit;
        }
        ASSERT_EQ(block(frames), clipped(sums)) << frames;
        int32_t g[2];
        liveMixerGains(3, g);
        EXPECT_EQ(g[0], unit[0]);
        EXPECT_EQ(g[1], unit[1]);
    }
}

// The part of the way to a target a block of frames frames goes, with left frames of the span to play
// (the formula of live_mixer.h): the end gains of the block; left is what remains after it.
void spanStep(const int32_t now[2], const int32_t target[2], int frames, int64_t* left, int32_t to[2]) {
    int64_t part = *left < frames ? *left : frames;
    for (int c = 0; c < 2; c++)
        to[c] = part < *left ? static_cast<int32_t>(now[c] + (int64_t{target[c]} - now[c]) * part / *left)
                             : target[c];
    *left -= part;
}

// Level changes between blocks: each reaches its target over 512 frames at 48000 Hz, a block's part of the
// way at a time from where the gains stand, also when a new level comes halfway; two slots at once, blocks
// of odd and even lengths, some longer than the span.
TEST_F(LiveMixer, LevelsGlideOverTheSpanBlockByBlockSampleBySample) {
    ModelSource a, b;
    addSource(0, bytesOf(randomSamples(random, 2 * 700)), true, &a);
    addSource(9, bytesOf(randomSamples(random, 2 * 1333)), true, &b);
    int32_t target[2][2];
    gainsOf(0.5, 0.5, target[0]);
    gainsOf(0.9, 0.2, target[1]);
    liveMixerSetLevel(0, 0.5, 0.5);
    liveMixerSetLevel(9, 0.9, 0.2);
    liveMixerSwitch(0, 1);
    liveMixerSwitch(9, 1);
    a.rem = static_cast<int>(a.data.size());
    b.rem = static_cast<int>(b.data.size());
    ModelSource* model[2] = {&a, &b};
    const int slotOf[2] = {0, 9};
    int32_t now[2][2] = {{0, 0}, {0, 0}};
    int64_t left[2] = {0, 0};  // switched on: the first block reaches the level
    int spans = 0;
    std::uniform_real_distribution<double> level(-0.2, 1.05), balance(-0.1, 1.1);
    for (int round = 0; round < 120; round++) {
        int frames = 1 + static_cast<int>(random() % 600);
        std::vector<int64_t> sums = zeros(frames);
        for (int i = 0; i < 2; i++) {
            int32_t to[2];
            spanStep(now[i], target[i], frames, &left[i], to);
            modelAdd(model[i], now[i], to, frames, &sums);
            memcpy(now[i], to, sizeof to);
        }
        ASSERT_EQ(block(frames), clipped(sums)) << "round " << round;
        for (int i = 0; i < 2; i++) {
            int32_t g[2];
            liveMixerGains(slotOf[i], g);
            ASSERT_EQ(g[0], now[i][0]) << "round " << round;
            ASSERT_EQ(g[1], now[i][1]) << "round " << round;
        }
        if (left[0] > 0 || left[1] > 0)
            spans++;
        if (round % 3 == 2)
            continue;  // some blocks without a new level, so spans end
        int i = round % 2;
        double amplitude = level(random), bal = balance(random);
        liveMixerSetLevel(slotOf[i], amplitude, bal);
        int32_t sent[2];
        gainsOf(amplitude, bal, sent);
        if (sent[0] != target[i][0] || sent[1] != target[i][1])
            left[i] = 512;
        memcpy(target[i], sent, sizeof sent);
    }
    EXPECT_GT(spans, 20) << "few blocks ended inside a span";
}

// Blocks of 256 frames, the live way's: a new level is half reached after the first block and reached
// after the second; the same level again leaves the glide as it is, a new one halfway starts the span
// again from where the gains stand; 44100 Hz scales the span to 470 frames.
TEST_F(LiveMixer, ANewLevelTakesTwoBlocksAndARefreshChangesNothing) {
    ModelSource m;
    addSource(4, bytesOf(randomSamples(random, 2 * 2000)), true, &m);
    liveMixerSetLevel(4, 0.98, 0.5);
    liveMixerSwitch(4, 1);
    block(256);
    int32_t g[2];
    liveMixerGains(4, g);
    ASSERT_EQ(g[0], kLiveGainOne);
    liveMixerSetLevel(4, 0.99, 0.25);  // gains 1.0 (left) and 3.0 (right)
    liveMixerSetLevel(4, 0.99, 0.25);  // the same again
    block(256);
    liveMixerGains(4, g);
    EXPECT_EQ(g[0], kLiveGainOne);
    EXPECT_EQ(g[1], 2 * kLiveGainOne);
    liveMixerSetLevel(4, 0.99, 0.25);  // a refresh halfway: the glide goes on
    block(256);
    liveMixerGains(4, g);
    EXPECT_EQ(g[1], 3 * kLiveGainOne);
    liveMixerSetLevel(4, 0.98, 0.5);  // back to 1.0 on both
    block(256);
    liveMixerSetLevel(4, 0.99, 0.0);  // 0 left and 4.0 right, from 1.0 and 2.0
    block(256);
    liveMixerGains(4, g);
    EXPECT_EQ(g[0], kLiveGainOne / 2);
    EXPECT_EQ(g[1], 3 * kLiveGainOne);
    block(256);
    liveMixerGains(4, g);
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 4 * kLiveGainOne);
    liveMixerSetRate(44100);
    liveMixerSetLevel(4, 0.98, 0.5);  // 1.0 on both, over 470 frames
    block(235);
    liveMixerGains(4, g);
    EXPECT_EQ(g[0], kLiveGainOne / 2);
    EXPECT_EQ(g[1], 4 * kLiveGainOne - 3 * kLiveGainOne / 2);
    block(300);
    liveMixerGains(4, g);
    EXPECT_EQ(g[0], kLiveGainOne);
    EXPECT_EQ(g[1], kLiveGainOne);
}

// The reading of the block mixer: sources shorter than a block loop within it, an odd data size leaves its
// last byte, a source that does not loop stops at its end and stays silent until it is switched on again.
TEST_F(LiveMixer, ReadsLoopsAndEndsAsTheBlockMixer) {
    struct Case {
        int bytes;
        bool loop;
    } cases[] = {{1000, true}, {20000, true}, {8192, true}, {1001, true},
                 {6, true},    {3000, false}, {1001, false}};
    const int lengths[] = {256, 600, 1, 2048, 77, 1024, 2047};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        serverReset();
        liveMixerReset();
        ModelSource m;
        std::vector<int16_t> s = randomSamples(random, c.bytes / 2 + 1);
        std::string data = bytesOf(s).substr(0, static_cast<size_t>(c.bytes));
        addSource(1, data, c.loop, &m);
        liveMixerSetLevel(1, 0.98, 0.5);
        liveMixerSwitch(1, 1);
        m.rem = c.bytes;
        int32_t unit[2];
        gainsOf(0.98, 0.5, unit);
        const int32_t* from = kZero;
        for (int round = 0; round < 30; round++) {
            int frames = lengths[round % 7];
            if (round == 20) {  // on again: from the start, from 0
                liveMixerSwitch(1, 1);
                m.rem = c.bytes;
                from = kZero;
            }
            std::vector<int64_t> sums = zeros(frames);
            modelAdd(&m, from, unit, frames, &sums);
            ASSERT_EQ(block(frames), clipped(sums)) << "round " << round;
            from = unit;
        }
    }
}

// Off: the gains glide to 0 over 5 ms at the rate set, across blocks, and the slot stops; its source is
// read no more. On again rewinds it.
TEST_F(LiveMixer, OffFadesOverFiveMillisecondsAcrossBlocksThenStops) {
    struct Case {
        int rate, frames;
    } cases[] = {{48000, 100}, {48000, 256}, {44100, 64}, {8000, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.frames));
        serverReset();
        liveMixerReset();
        liveMixerSetRate(c.rate);
        ModelSource m;
        SoundSource* source = addSource(5, bytesOf(randomSamples(random, 2 * 5000)), true, &m);
        liveMixerSetLevel(5, 0.7, 0.3);
        liveMixerSwitch(5, 1);
        m.rem = static_cast<int>(m.data.size());
        int32_t level[2];
        gainsOf(0.7, 0.3, level);
        std::vector<int64_t> sums = zeros(c.frames);
        modelAdd(&m, kZero, level, c.frames, &sums);
        ASSERT_EQ(block(c.frames), clipped(sums));
        liveMixerSwitch(5, 0);
        liveMixerSwitch(5, 0);  // a second off changes nothing
        const int fade = c.rate * 5 / 1000;
        int32_t now[2] = {level[0], level[1]};
        for (int done = 0; done < fade;) {
            EXPECT_EQ(liveMixerPlaying(5), 1);
            done = done + c.frames < fade ? done + c.frames : fade;
            int32_t to[2];
            for (int ch = 0; ch < 2; ch++)
                to[ch] = static_cast<int32_t>(level[ch] - static_cast<int64_t>(level[ch]) * done / fade);
            std::vector<int64_t> fading = zeros(c.frames);
            modelAdd(&m, now, to, c.frames, &fading);
            ASSERT_EQ(block(c.frames), clipped(fading)) << done;
            memcpy(now, to, sizeof now);
        }
        EXPECT_EQ(now[0], 0);
        EXPECT_EQ(liveMixerPlaying(5), 0);
        int left = source->bytesRemaining;
        std::vector<int16_t> out = block(c.frames);
        EXPECT_EQ(loudSamples(out), 0u);
        EXPECT_EQ(source->bytesRemaining, left);
        liveMixerSwitch(5, 1);
        m.rem = static_cast<int>(m.data.size());
        std::vector<int64_t> again = zeros(c.frames);
        modelAdd(&m, kZero, level, c.frames, &again);
        ASSERT_EQ(block(c.frames), clipped(again));
    }
}

// A slot not refreshed: 0.5 s to silence across blocks, then silent with its source not read; a level
// brings it back from 0, its source going on where it stopped. Another slot plays on untouched.
TEST_F(LiveMixer, AbandonFadesOverHalfASecondAndALevelBringsItBack) {
    liveMixerSetRate(2000);  // the fade is then 1000 frames
    ModelSource m, other;
    SoundSource* source = addSource(2, bytesOf(randomSamples(random, 2 * 4000)), true, &m);
    addSource(4, bytesOf(randomSamples(random, 2 * 900)), true, &other);
    liveMixerSetLevel(2, 0.95, 0.6);
    liveMixerSetLevel(4, 0.2, 0.5);
    liveMixerSwitch(2, 1);
    liveMixerSwitch(4, 1);
    m.rem = static_cast<int>(m.data.size());
    other.rem = static_cast<int>(other.data.size());
    int32_t level[2], otherLevel[2];
    gainsOf(0.95, 0.6, level);
    gainsOf(0.2, 0.5, otherLevel);
    const int frames = 300;
    std::vector<int64_t> sums = zeros(frames);
    modelAdd(&m, kZero, level, frames, &sums);
    modelAdd(&other, kZero, otherLevel, frames, &sums);
    ASSERT_EQ(block(frames), clipped(sums));
    liveMixerAbandon(2);
    int32_t now[2] = {level[0], level[1]};
    for (int done : {300, 600, 900, 1000}) {
        liveMixerAbandon(2);  // again while fading: the fade goes on as it was
        int32_t to[2];
        for (int ch = 0; ch < 2; ch++)
            to[ch] = static_cast<int32_t>(level[ch] - static_cast<int64_t>(level[ch]) * done / 1000);
        std::vector<int64_t> fading = zeros(frames);
        modelAdd(&m, now, to, frames, &fading);
        modelAdd(&other, otherLevel, otherLevel, frames, &fading);
        ASSERT_EQ(block(frames), clipped(fading)) << done;
        memcpy(now, to, sizeof now);
    }
    EXPECT_EQ(liveMixerPlaying(2), 1);
    int left = source->bytesRemaining;
    for (int round = 0; round < 3; round++) {
        std::vector<int64_t> quiet = zeros(frames);
        modelAdd(&other, otherLevel, otherLevel, frames, &quiet);
        ASSERT_EQ(block(frames), clipped(quiet));
    }
    EXPECT_EQ(source->bytesRemaining, left);
    liveMixerSetLevel(2, 0.5, 0.5);
    int32_t back[2];
    gainsOf(0.5, 0.5, back);
    std::vector<int64_t> returning = zeros(frames);
    modelAdd(&m, kZero, back, frames, &returning);
    modelAdd(&other, otherLevel, otherLevel, frames, &returning);
    ASSERT_EQ(block(frames), clipped(returning));
}

// Calls that leave a slot as it is: off or abandon for an off slot, abandon while fading off, slot numbers
// outside the table; switching on while fading off rewinds and glides from 0 again.
TEST_F(LiveMixer, CallsThatChangeNothingAndOnDuringTheFade) {
    ModelSource m;
    addSource(7, bytesOf(randomSamples(random, 2 * 3000)), true, &m);
    liveMixerSwitch(7, 0);
    liveMixerAbandon(7);
    EXPECT_EQ(liveMixerPlaying(7), 0);
    for (int bad : {-1, 128, 100000}) {
        liveMixerSetLevel(bad, 0.5, 0.5);
        liveMixerSwitch(bad, 1);
        liveMixerAbandon(bad);
        EXPECT_EQ(liveMixerPlaying(bad), 0);
    }
    std::vector<int16_t> out = block(256);
    EXPECT_EQ(loudSamples(out), 0u);

    liveMixerSetLevel(7, 0.98, 0.5);
    liveMixerSwitch(7, 1);
    m.rem = static_cast<int>(m.data.size());
    int32_t unit[2];
    gainsOf(0.98, 0.5, unit);
    std::vector<int64_t> sums = zeros(100);
    modelAdd(&m, kZero, unit, 100, &sums);
    ASSERT_EQ(block(100), clipped(sums));
    liveMixerSwitch(7, 0);
    liveMixerAbandon(7);  // fading off wins
    int32_t to[2] = {static_cast<int32_t>(unit[0] - static_cast<int64_t>(unit[0]) * 100 / 240),
                     static_cast<int32_t>(unit[1] - static_cast<int64_t>(unit[1]) * 100 / 240)};
    std::vector<int64_t> fading = zeros(100);
    modelAdd(&m, unit, to, 100, &fading);
    ASSERT_EQ(block(100), clipped(fading));
    liveMixerSetLevel(7, 0.5, 0.5);  // kept for the next on; the fade goes on
    liveMixerSwitch(7, 1);
    m.rem = static_cast<int>(m.data.size());
    int32_t half[2];
    gainsOf(0.5, 0.5, half);
    std::vector<int64_t> again = zeros(100);
    modelAdd(&m, kZero, half, 100, &again);
    ASSERT_EQ(block(100), clipped(again));
}

// The slots are summed in 32 bits and clamped once: +30000, +10000 and -10000 give 30000 (an addition
// clamped at each slot would give 22767); at the largest gains a loud source saturates.
TEST_F(LiveMixer, SumsAreClampedOnceAtTheEnd) {
    ModelSource a, b, c;
    addSource(0, bytesOf(std::vector<int16_t>(2 * 600, 30000)), true, &a);
    addSource(1, bytesOf(std::vector<int16_t>(2 * 600, 10000)), true, &b);
    addSource(2, bytesOf(std::vector<int16_t>(2 * 600, -10000)), true, &c);
    for (int slot = 0; slot < 3; slot++) {
        liveMixerSetLevel(slot, 0.98, 0.5);
        liveMixerSwitch(slot, 1);
    }
    block(64);
    std::vector<int16_t> out = block(64);
    EXPECT_EQ(out, std::vector<int16_t>(128, 30000));
    liveMixerSetLevel(0, 1.0, 1.0);  // left 4.0, right 0
    liveMixerSetLevel(1, 5.0, 3.0);  // left clamped to 8.0, right to -8.0
    liveMixerSwitch(2, 0);
    block(512);  // the new levels' span
    out = block(64);
    for (size_t i = 0; i < out.size(); i += 2) {
        EXPECT_EQ(out[i], 32767);
        EXPECT_EQ(out[i + 1], -32768);
    }
}

// The server's one reset leaves every slot off at the level of a fresh slot: amplitude 0, balance 0.5,
// which is silence; switched on so, the slot's source waits until a level above 0 plays it from its start.
TEST_F(LiveMixer, ServerResetSwitchesEverySlotOffAtTheFreshLevel) {
    ModelSource m;
    addSource(8, bytesOf(randomSamples(random, 2 * 700)), true, &m);
    liveMixerSetLevel(8, 0.9, 0.1);
    liveMixerSwitch(8, 1);
    block(64);
    serverReset();
    EXPECT_EQ(liveMixerPlaying(8), 0);
    int32_t g[2];
    liveMixerGains(8, g);
    EXPECT_EQ(g[0], 0);
    EXPECT_EQ(g[1], 0);
    addSource(8, bytesOf(randomSamples(random, 2 * 700)), true, &m);
    liveMixerSwitch(8, 1);
    m.rem = static_cast<int>(m.data.size());
    int32_t fresh[2];
    gainsOf(0.0, 0.5, fresh);
    EXPECT_EQ(fresh[0], 0);
    EXPECT_EQ(fresh[1], 0);
    for (int round = 0; round < 3; round++) {
        std::vector<int16_t> out = block(64);
        EXPECT_EQ(loudSamples(out), 0u);
    }
    EXPECT_EQ(liveMixerPlaying(8), 1);
    EXPECT_EQ(sources[8]->bytesRemaining, m.rem) << "a silent fresh slot was read";
    liveMixerSetLevel(8, 0.98, 0.5);
    int32_t unit[2];
    gainsOf(0.98, 0.5, unit);
    int32_t to[2];
    int64_t span = 512;  // the slot plays (silently): the level comes over the span
    spanStep(kZero, unit, 64, &span, to);
    EXPECT_EQ(to[0], unit[0] / 8);
    std::vector<int64_t> sums = zeros(64);
    modelAdd(&m, kZero, to, 64, &sums);
    ASSERT_EQ(block(64), clipped(sums));
}

// Amplitude 0, below it or NaN is silence, as in the exact way: a playing slot glides to silence over the
// span, then mixes nothing and its source waits, while another slot plays on; a level above 0 glides
// it up again from where it waited. Everything the level law plays above 0 stays as it was.
TEST_F(LiveMixer, AmplitudeZeroGlidesToSilenceAndTheSourceWaits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double silences[] = {0.0, -0.0, -0.4, -1e-12, nan};
    for (double silence : silences) {
        SCOPED_TRACE(silence);
        serverReset();
        ModelSource m, other;
        SoundSource* source = addSource(3, bytesOf(randomSamples(random, 2 * 3000)), true, &m);
        addSource(6, bytesOf(randomSamples(random, 2 * 1100)), true, &other);
        liveMixerSetLevel(3, 0.9, 0.3);
        liveMixerSetLevel(6, 0.5, 0.5);
        liveMixerSwitch(3, 1);
        liveMixerSwitch(6, 1);
        m.rem = static_cast<int>(m.data.size());
        other.rem = static_cast<int>(other.data.size());
        int32_t level[2], otherLevel[2];
        gainsOf(0.9, 0.3, level);
        gainsOf(0.5, 0.5, otherLevel);
        const int frames = 200;
        std::vector<int64_t> sums = zeros(frames);
        modelAdd(&m, kZero, level, frames, &sums);
        modelAdd(&other, kZero, otherLevel, frames, &sums);
        ASSERT_EQ(block(frames), clipped(sums));

        liveMixerSetLevel(3, silence, 0.5);
        int32_t now[2] = {level[0], level[1]};
        for (int64_t span = 512; span > 0;) {
            int32_t to[2];
            spanStep(now, kZero, frames, &span, to);
            std::vector<int64_t> down = zeros(frames);
            modelAdd(&m, now, to, frames, &down);
            modelAdd(&other, otherLevel, otherLevel, frames, &down);
            ASSERT_EQ(block(frames), clipped(down));
            memcpy(now, to, sizeof to);
        }
        int32_t g[2];
        liveMixerGains(3, g);
        EXPECT_EQ(g[0], 0);
        EXPECT_EQ(g[1], 0);
        int left = source->bytesRemaining;
        for (int round = 0; round < 4; round++) {
            liveMixerSetLevel(3, silence, 0.2);  // held at silence, refreshed or not
            std::vector<int64_t> quiet = zeros(frames);
            modelAdd(&other, otherLevel, otherLevel, frames, &quiet);
            ASSERT_EQ(block(frames), clipped(quiet)) << round;
        }
        EXPECT_EQ(liveMixerPlaying(3), 1) << "silence is not off";
        EXPECT_EQ(source->bytesRemaining, left) << "the silent slot's source went on";

        liveMixerSetLevel(3, 1e-9, 0.5);  // the quietest of the law, just above 0
        int32_t quietest[2];
        gainsOf(1e-9, 0.5, quietest);
        EXPECT_EQ(quietest[0], 335544);  // 0.02 x 2^24, rounded
        for (int64_t span = 512; span > 0;) {
            int32_t to[2];
            spanStep(now, quietest, frames, &span, to);
            std::vector<int64_t> up = zeros(frames);
            modelAdd(&m, now, to, frames, &up);
            modelAdd(&other, otherLevel, otherLevel, frames, &up);
            ASSERT_EQ(block(frames), clipped(up));
            memcpy(now, to, sizeof to);
        }
        EXPECT_LT(source->bytesRemaining, left);
    }
}

TEST_F(LiveMixer, NotSixteenBitIsSilentWithOneMessage) {
    addSource(6, bytesOf(std::vector<int16_t>(2 * 600, 1000)), true, nullptr, 8);
    liveMixerSetLevel(6, 0.98, 0.5);
    liveMixerSwitch(6, 1);
    std::vector<int16_t> out;
    std::string printed = captureStdout([&] {
        for (int round = 0; round < 5; round++)
            out = block(128);
    });
    EXPECT_EQ(printed, "live mixer: slot 6 is not 16-bit and stays silent\n");
    EXPECT_EQ(loudSamples(out), 0u);
}

}  // namespace
