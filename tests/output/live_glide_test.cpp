// The live way's glide checked sample by sample through the device stand-in: a model of the documented
// arithmetic (the gain law at full precision, a new level reached over a span of two blocks' frames a
// block's part at a time, the linear glide across each block, rounding and clamping) recomputes every
// captured sample of a slot whose level is moved, left alone until it is abandoned, brought back and switched
// off; the capture must be exactly the model's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_clock.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

constexpr int kRate = 48000;  // asked of the device, which the stand-in gives
constexpr int kGainBits = 24, kGlideBits = 16;

// ---- The model: the gain law and the glide as documented, computed here on its own. ----

// The gain of one channel in units of 2^-24: g = 0.02 / max(1 - amplitude, 0.01) above amplitude 0 and 0
// from there down, the left channel 2 x balance x g, the right 2 x (1 - balance) x g, clamped to +-8,
// rounded to the nearest unit (halves away from zero).
int32_t modelGain(double amplitude, double balance, int channel) {
    double g = amplitude > 0 ? 0.02 / std::max(1 - amplitude, 0.01) : 0.0;
    double v = channel == 0 ? 2 * balance * g : 2 * (1 - balance) * g;
    if (std::isnan(v))
        return 0;
    v = std::min(8.0, std::max(-8.0, v));
    return static_cast<int32_t>(std::llround(std::ldexp(v, kGainBits)));
}

int64_t floorShift(int64_t v, int bits) {
    int64_t d = int64_t{1} << bits;
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// The gain at frame k of a block of frames frames that glides from from to to.
int32_t modelGlideGain(int32_t from, int32_t to, int frames, int k) {
    int64_t step = (static_cast<int64_t>(to) - from) * (int64_t{1} << kGlideBits) / frames;
    return static_cast<int32_t>(
        floorShift(static_cast<int64_t>(from) * (int64_t{1} << kGlideBits) + step * (k + 1), kGlideBits));
}

// A new level is reached over this many frames at 48000 Hz: with left frames of the span to go, a block of
// frames frames from from ends (left - frames) / left of the way short of the level, truncated toward 0.
constexpr int kSpanFrames = 512;

int32_t modelSpanEnd(int32_t from, int32_t level, int frames, int64_t left) {
    if (frames >= left)
        return level;
    int64_t way = (static_cast<int64_t>(level) - from) * frames;
    return static_cast<int32_t>(from + (way >= 0 ? way / left : -(-way / left)));
}

int16_t modelSample(int16_t s, int32_t g) {
    int64_t w = floorShift(static_cast<int64_t>(s) * g + (int64_t{1} << (kGainBits - 1)), kGainBits);
    return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, w)));
}

// ---- The capture in blocks, as the server wrote them. ----

struct Block {
    size_t first;  // capture frame
    int frames;
};

// The frames of a block as the server says it renders them ("..., blocks of N frames, ..."), or 0.
int blockFramesSaid(const std::string& output) {
    size_t at = output.find("blocks of ");
    return at == std::string::npos ? 0 : atoi(output.c_str() + at + 10);
}

// The blocks the device took, from the stand-in's log of writes: a write asked for whole blocks of the size
// the server said (it writes a few at a time); a shortened write's rest comes in the writes after it.
std::vector<Block> capturedBlocks(const std::string& logPath, int blockFrames) {
    std::vector<std::pair<long, long>> writes;  // asked, taken (bytes)
    for (const std::string& line : dspStandinLog(logPath)) {
        long asked = 0, taken = 0;
        if (sscanf(line.c_str(), "write %ld -> %ld", &asked, &taken) == 2 && asked > 0)
            writes.push_back({asked, taken});
    }
    std::vector<Block> blocks;
    long pending = 0;
    size_t frame = 0;
    for (const auto& w : writes) {
        if (w.second < 0)
            continue;
        if (pending == 0) {
            long bytes = w.first;
            for (long at = 0; blockFrames > 0 && at < bytes; at += blockFrames * 4)
                blocks.push_back({frame + static_cast<size_t>(at / 4),
                                  static_cast<int>(std::min<long>(blockFrames * 4, bytes - at) / 4)});
            pending = bytes;
        }
        pending -= w.second;
        frame += static_cast<size_t>(w.second / 4);
    }
    return blocks;
}

// ---- The walk: each block explained as a glide from the end of the last one. ----

struct Walk {
    std::vector<Block> blocks;             // from the slot's first block on
    std::vector<std::vector<int32_t>> to;  // each block's target, both channels
    std::vector<int> level;                // the index of the sent level it reached, -1 for none
    std::string failure;                   // the first block no glide explains
};

bool glideMatches(const int16_t* out, const int16_t* src, int frames, int c, int32_t from, int32_t to) {
    // The last frame first: it tells most targets apart at once.
    for (int k = frames - 1; k >= 0; k--)
        if (out[2 * k + c] != modelSample(src[2 * k + c], modelGlideGain(from, to, frames, k)))
            return false;
    return true;
}

// The targets of channel c for one block, from from: the same gain, a sent level's (from next on) and 0 where
// they explain it, else every target the samples allow. Several may: the rounding hides a unit or two of a
// target, and a gain of a few units plays as silence; the blocks after tell.
std::vector<int32_t> findTargets(const int16_t* out, const int16_t* src, int frames, int c, int32_t from,
                                 const std::vector<std::vector<int32_t>>& sent, size_t next) {
    std::vector<int32_t> found;
    std::vector<int32_t> likely = {from, 0};
    for (size_t i = next; i < sent.size() && i < next + 4; i++) {
        likely.push_back(sent[i][c]);
        likely.push_back(modelSpanEnd(from, sent[i][c], frames, kSpanFrames));
    }
    for (int32_t t : likely)
        if (std::find(found.begin(), found.end(), t) == found.end() &&
            glideMatches(out, src, frames, c, from, t))
            found.push_back(t);
    if (!found.empty())
        return found;
    int k = frames - 1;
    for (int j = frames - 1; j >= 0 && j >= frames - 16; j--)
        if (std::abs(src[2 * j + c]) > std::abs(src[2 * k + c]))
            k = j;
    int s = src[2 * k + c];
    if (s == 0)
        return found;
    // The gain at frame k, and from it the target: g(k) lies (k + 1) / frames of the way from from to it.
    double atK = std::ldexp(out[2 * k + c], kGainBits) / s;
    double scale = static_cast<double>(frames) / (k + 1);
    double estimate = from + (atK - from) * scale;
    int64_t width =
        static_cast<int64_t>(scale * static_cast<double>((int64_t{1} << kGainBits) / std::abs(s))) + 4;
    for (int64_t t = static_cast<int64_t>(estimate) - width; t <= static_cast<int64_t>(estimate) + width; t++)
        if (glideMatches(out, src, frames, c, from, static_cast<int32_t>(t)))
            found.push_back(static_cast<int32_t>(t));
    return found;
}

// One way of explaining a channel's blocks so far: the last block's target and the one before (continued,
// they give the likeliest next target of a fade), where the source stands and the next sent level to look
// for; what follows depends on these alone.
struct Trail {
    int32_t to, before;
    size_t position, next;
    int level;     // the sent level the last block glided to, -1 for none
    int64_t miss;  // how far its target lies from the glide before it continued
    int parent;    // in the block before
};

// One channel's blocks from start on, each explained as a glide from the end of the one before. The source
// advances in a block unless the channel's gain is 0 at both its ends (the other channel's is then 0 as well
// here: the balances stay away from the sides).
struct ChannelWalk {
    std::vector<int32_t> to;
    std::vector<int> level;
    std::string failure;
};

ChannelWalk walkChannel(int c, const std::vector<int16_t>& out, const std::vector<Block>& blocks,
                        size_t start, const std::vector<int16_t>& source,
                        const std::vector<std::vector<int32_t>>& sent) {
    ChannelWalk walk;
    std::vector<std::vector<Trail>> layers = {{{0, 0, 0, 0, -1, 0, -1}}};
    for (size_t j = start; j < blocks.size(); j++) {
        const Block& b = blocks[j];
        if ((b.first + b.frames) * 2 > out.size())
            break;
        std::vector<Trail> grown;
        const std::vector<Trail>& last = layers.back();
        for (size_t p = 0; p < last.size(); p++) {
            const Trail& t = last[p];
            if ((t.position + b.frames) * 2 > source.size())
                continue;
            for (int32_t target :
                 findTargets(&out[b.first * 2], &source[t.position * 2], b.frames, c, t.to, sent, t.next)) {
                Trail n{target,
                        t.to,
                        t.position,
                        t.next,
                        -1,
                        std::llabs(static_cast<int64_t>(target) - 2 * static_cast<int64_t>(t.to) + t.before),
                        static_cast<int>(p)};
                for (size_t i = t.next; target != t.to && i < sent.size() && i < t.next + 4 && n.level < 0;
                     i++)
                    if (sent[i][c] == target)
                        n.level = static_cast<int>(i);
                if (n.level >= 0)
                    n.next = static_cast<size_t>(n.level) + 1;
                if (t.to != 0 || target != 0)
                    n.position += static_cast<size_t>(b.frames);
                auto same = std::find_if(grown.begin(), grown.end(), [&](const Trail& g) {
                    return g.to == n.to && g.position == n.position && g.next == n.next;
                });
                if (same == grown.end())
                    grown.push_back(n);
                else if (n.miss < same->miss)
                    *same = n;
            }
        }
        if (grown.empty()) {
            char text[200];
            snprintf(text, sizeof text,
                     "block %zu (capture frame %zu, source frame %zu), channel %d, from %d", j - start,
                     b.first, last[0].position, c, last[0].to);
            walk.failure = text;
            break;
        }
        // The likeliest first; at most 64 are followed.
        std::stable_sort(grown.begin(), grown.end(),
                         [](const Trail& x, const Trail& y) { return x.miss < y.miss; });
        if (grown.size() > 64)
            grown.resize(64);
        layers.push_back(grown);
    }
    // The likeliest way through, back from the end.
    walk.to.resize(layers.size() - 1);
    walk.level.resize(layers.size() - 1);
    int at = 0;
    for (size_t j = layers.size() - 1; j > 0; j--) {
        const Trail& t = layers[j][static_cast<size_t>(at)];
        walk.to[j - 1] = t.to;
        walk.level[j - 1] = t.level;
        at = t.parent;
    }
    return walk;
}

Walk walkGlides(const std::vector<int16_t>& out, const std::vector<Block>& blocks, size_t start,
                const std::vector<int16_t>& source, const std::vector<std::vector<int32_t>>& sent) {
    Walk walk;
    ChannelWalk channels[2] = {walkChannel(0, out, blocks, start, source, sent),
                               walkChannel(1, out, blocks, start, source, sent)};
    walk.failure = !channels[0].failure.empty() ? channels[0].failure : channels[1].failure;
    size_t n = std::min(channels[0].to.size(), channels[1].to.size());
    for (size_t j = 0; j < n; j++) {
        walk.blocks.push_back(blocks[start + j]);
        walk.to.push_back({channels[0].to[j], channels[1].to[j]});
        walk.level.push_back(channels[0].level[j] == channels[1].level[j] ? channels[0].level[j] : -1);
    }
    return walk;
}

// Loud samples of both signs on both channels and no zero among them: every one tells the gain apart.
std::vector<int16_t> patternSource(int frames) {
    std::vector<int16_t> s;
    unsigned x = 12345;
    for (int i = 0; i < 2 * frames; i++) {
        x = x * 1103515245u + 12345u;
        int magnitude = 8000 + static_cast<int>((x >> 8) % 8000);
        s.push_back(static_cast<int16_t>((x >> 30) & 1 ? magnitude : -magnitude));
    }
    return s;
}

bool silent(const std::vector<int16_t>& out, const Block& b) {
    for (size_t i = b.first * 2; i < (b.first + b.frames) * 2 && i < out.size(); i++)
        if (out[i] != 0)
            return false;
    return true;
}

TEST(LiveGlide, EverySampleIsTheModelsGlide) {
    LaunchedServer server;
    TempDir dir;
    std::string file = dir.file("pattern.wav");
    std::vector<int16_t> source = patternSource(6 * kRate);
    ASSERT_TRUE(writeWav16Stereo(file, source, kRate));
    server.exact = 0;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    ASSERT_EQ(server.client.live, 1) << server.output();
    ASSERT_EQ(server.regs(file + " 0 0 1.0 0 0"), "REGS 0 6.000000") << server.output();

    // Levels at full precision, 30 ms apart; two a few thousandths apart.
    std::vector<std::string> texts;
    for (int i = 0; i < 30; i++) {
        char text[64];
        snprintf(text, sizeof text, "%.8f %.8f", 0.6 + 0.38 * ((i * 7) % 30) / 29.0,
                 0.3 + 0.4 * ((i * 11) % 30) / 29.0);
        texts.push_back(text);
    }
    texts[10] = "0.90000000 0.50000000";
    texts[11] = "0.90400000 0.50000000";
    texts.push_back("0.97000000 0.45000000");  // brings the abandoned slot back
    std::vector<std::vector<int32_t>> sent;
    for (const std::string& t : texts) {
        double a = strtod(t.c_str(), nullptr), b = strtod(t.c_str() + t.find(' '), nullptr);
        sent.push_back({modelGain(a, b, 0), modelGain(a, b, 1)});
    }
    ASSERT_NE(sent[10], sent[11]) << "levels a few thousandths apart play apart";

    ASSERT_TRUE(server.send("AMPL 0 " + texts[0] + " 0"));
    ASSERT_TRUE(server.send("ACTV 0 1"));
    for (size_t i = 1; i + 1 < texts.size(); i++) {
        sleepMs(30);
        ASSERT_TRUE(server.send("AMPL 0 " + texts[i] + " 0"));
    }
    // Left alone: a second at its level, half a second fading, then silence until the next level.
    sleepMs(2000);
    ASSERT_TRUE(server.send("AMPL 0 " + texts.back() + " 0"));
    sleepMs(300);
    ASSERT_TRUE(server.send("ACTV 0 0"));
    sleepMs(300);
    EXPECT_EQ(server.quit(), 0) << server.output();

    DspCapture capture = readDspCapture(server.capturePath);
    ASSERT_TRUE(capture.valid);
    ASSERT_EQ(capture.rate, kRate);
    int blockFrames = blockFramesSaid(server.output());
    ASSERT_GT(blockFrames, 0) << server.output();
    std::vector<Block> blocks = capturedBlocks(server.logPath, blockFrames);
    ASSERT_GT(blocks.size(), 100u) << readFile(server.logPath).substr(0, 2000);
    size_t start = 0;
    while (start < blocks.size() && silent(capture.samples, blocks[start]))
        start++;
    ASSERT_LT(start, blocks.size()) << "nothing was played";
    Walk walk = walkGlides(capture.samples, blocks, start, source, sent);
    ASSERT_TRUE(walk.failure.empty()) << "no glide of the documented arithmetic gives " << walk.failure;
    ASSERT_GT(walk.blocks.size(), static_cast<size_t>(2.5 * kRate / blockFrames))
        << "the capture ended early";
    std::vector<int32_t> zero = {0, 0};

    // Switched on: from silence to the first level over the first block.
    EXPECT_EQ(walk.level[0], 0) << "the first block does not glide to the first level";
    // The levels reached one after another (a level superseded within one wake may be left out), up to the
    // last of the moving ones.
    size_t last = 0, reached = 0;
    int previous = -1;
    for (size_t j = 0; j < walk.level.size(); j++) {
        if (walk.level[j] < 0)
            continue;
        EXPECT_GT(walk.level[j], previous) << "block " << j;
        previous = walk.level[j];
        reached++;
        if (walk.level[j] == static_cast<int>(sent.size()) - 2)
            last = j;
    }
    EXPECT_GE(reached, sent.size() / 2) << "most levels were not played as sent";
    // Each level after the first reached over the span: the blocks before it, from the gains where the span
    // began, each the model's part of the way.
    size_t spans = 0;
    for (size_t j = 1; j < walk.level.size(); j++) {
        if (walk.level[j] < 0)
            continue;
        const std::vector<int32_t>& level = sent[static_cast<size_t>(walk.level[j])];
        bool explained = false;
        int64_t before = 0;  // frames of the blocks between the span's start and block j
        for (size_t k = j; k-- > 0 && before < kSpanFrames && !explained;) {
            // The span starts after block k, from its end gains.
            std::vector<int32_t> g = walk.to[k];
            int64_t left = kSpanFrames;
            explained = true;
            for (size_t b = k + 1; b <= j && explained; b++) {
                for (int c = 0; c < 2; c++)
                    g[c] = modelSpanEnd(g[c], level[c], walk.blocks[b].frames, left);
                left -= std::min<int64_t>(left, walk.blocks[b].frames);
                explained = g == walk.to[b] && (b < j) == (left > 0);
            }
            before += walk.blocks[k].frames;
        }
        EXPECT_TRUE(explained) << "level " << walk.level[j] << " at block " << j << " (" << walk.to[j][0]
                               << ", " << walk.to[j][1] << ") from (" << walk.to[j - 1][0] << ", "
                               << walk.to[j - 1][1] << ") is not reached over the span";
        spans += explained;
    }
    ASSERT_GT(last, 0u) << "the last moving level was never played";
    // Held: the same gain in every block until the abandon fade, which starts a second after that level.
    size_t fade = last + 1;
    while (fade < walk.to.size() && walk.to[fade] == walk.to[last])
        fade++;
    ASSERT_LT(fade, walk.to.size());
    // The hold is the server's time: what the capture holds between the two blocks, and the time the device
    // stood empty between them (an underrun leaves no frames in the capture).
    double heldSeconds = static_cast<double>(walk.blocks[fade].first - walk.blocks[last].first) / kRate;
    for (const DspUnderrun& u : dspStandinUnderruns(server.logPath))
        if (u.frame > static_cast<long long>(walk.blocks[last].first) &&
            u.frame <= static_cast<long long>(walk.blocks[fade].first))
            heldSeconds += u.ms / 1000.0;
    // Seen through the capture the server's second may look shorter by how much fuller the device's queue
    // was when the last level was rendered than when the fade began (up to the seven blocks the server says
    // it keeps queued, and one more), and by a look of the loop that woke late (it sleeps at most 11 ms).
    const double queueSeconds = (7 + 1) * static_cast<double>(blockFrames) / kRate + 0.011;
    EXPECT_GE(heldSeconds, 1.0 - queueSeconds) << "faded before a second without a level";
    EXPECT_LE(heldSeconds, 1.3) << "held too long without a level";
    // The fade: down to silence over half a second, never up.
    size_t silence = fade;
    while (silence < walk.to.size() && walk.to[silence] != zero) {
        for (int c = 0; c < 2; c++)
            EXPECT_LE(std::abs(walk.to[silence][c]), std::abs(walk.to[silence - 1][c]))
                << "block " << silence;
        silence++;
    }
    ASSERT_LT(silence, walk.to.size()) << "never silent";
    double fadeSeconds = static_cast<double>(walk.blocks[silence].first + walk.blocks[silence].frames -
                                             walk.blocks[fade].first) /
                         kRate;
    EXPECT_NEAR(fadeSeconds, 0.5, 1.5 * blockFrames / kRate);
    // Silent until the next level, which glides it up again from 0.
    size_t back = silence + 1;
    while (back < walk.to.size() && walk.to[back] == zero)
        back++;
    ASSERT_LT(back, walk.to.size()) << "not brought back by the next level";
    size_t again = back;
    while (again < walk.to.size() && walk.level[again] < 0)
        again++;
    ASSERT_LT(again, walk.to.size()) << "the last level was never reached";
    EXPECT_EQ(walk.level[again], static_cast<int>(sent.size()) - 1);
    EXPECT_EQ(
        (walk.blocks[again].first + walk.blocks[again].frames - walk.blocks[back].first) * 48000 / kRate,
        static_cast<size_t>(kSpanFrames))
        << "not brought back over the span";
    // Switched off: to silence within 5 ms, then nothing more.
    size_t off = again + 1;
    while (off < walk.to.size() && walk.to[off] != zero)
        off++;
    ASSERT_LT(off, walk.to.size()) << "not switched off";
    size_t offStart = off;
    while (offStart > again + 1 && walk.to[offStart - 1] != walk.to[again])
        offStart--;
    double offSeconds =
        static_cast<double>(walk.blocks[off].first + walk.blocks[off].frames - walk.blocks[offStart].first) /
        kRate;
    EXPECT_LE(offSeconds, 0.005 + static_cast<double>(blockFrames) / kRate)
        << "the fade off is longer than 5 ms";
    for (size_t j = off + 1; j < walk.blocks.size(); j++) {
        EXPECT_EQ(walk.to[j], zero) << "block " << j << " after the switch off";
    }
    for (size_t j = start + walk.blocks.size(); j < blocks.size(); j++) {
        EXPECT_TRUE(silent(capture.samples, blocks[j])) << "block " << j - start << " after the switch off";
    }
    printf(
        "%zu blocks of %d frames matched sample by sample; %zu of %zu levels played, %zu over the span; held "
        "%.3f s, faded over "
        "%.3f s, off over %.4f s\n",
        walk.blocks.size(), blockFrames, reached, sent.size(), spans, heldSeconds, fadeSeconds, offSeconds);
}

// Amplitude 0 and below is silence, as in the exact way: a slot switched on without a level, or sent 0 or
// less, is silent and its source waits where it is; 0.98 (gain 1) then plays it on from there. Every captured
// block is explained as a glide of the documented arithmetic over the span between silence and gain 1, the
// source advancing only in blocks that are not silent at both ends.
TEST(LiveGlide, AmplitudeZeroIsSilenceAndTheSourceWaits) {
    LaunchedServer server;
    TempDir dir;
    std::string file = dir.file("pattern.wav");
    std::vector<int16_t> source = patternSource(6 * kRate);
    ASSERT_TRUE(writeWav16Stereo(file, source, kRate));
    server.exact = 0;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    ASSERT_EQ(server.client.live, 1) << server.output();
    ASSERT_EQ(server.regs(file + " 0 0 1.0 0 0"), "REGS 0 6.000000") << server.output();
    const std::vector<int32_t> unit = {modelGain(0.98, 0.5, 0), modelGain(0.98, 0.5, 1)};
    ASSERT_EQ(unit, std::vector<int32_t>(2, int32_t{1} << kGainBits));

    // Each step is refreshed well inside the hold, so nothing here is the abandon fade.
    const char* steps[] = {"ACTV 0 1",          "AMPL 0 0 0.5 0", "AMPL 0 -0.25 0.5 0",
                           "AMPL 0 0.98 0.5 0", "AMPL 0 0 0.5 0", "AMPL 0 0.98 0.5 0"};
    for (const char* step : steps) {
        ASSERT_TRUE(server.send(step));
        sleepMs(300);
    }
    EXPECT_EQ(server.quit(), 0) << server.output();

    DspCapture capture = readDspCapture(server.capturePath);
    ASSERT_TRUE(capture.valid);
    ASSERT_EQ(capture.rate, kRate);
    int blockFrames = blockFramesSaid(server.output());
    ASSERT_GT(blockFrames, 0) << server.output();
    std::vector<Block> blocks = capturedBlocks(server.logPath, blockFrames);
    ASSERT_GT(blocks.size(), 20u) << readFile(server.logPath).substr(0, 2000);
    const std::vector<int32_t> zero = {0, 0};
    std::vector<int32_t> now = zero, target = zero;
    int64_t left = 0;     // frames of the span to the target still to play
    size_t position = 0;  // source frame
    int ups = 0, downs = 0;
    size_t silentBefore = 0, silentBetween = 0;
    for (size_t j = 0; j < blocks.size(); j++) {
        const Block& b = blocks[j];
        if ((b.first + b.frames) * 2 > capture.samples.size())
            break;
        ASSERT_LE((position + b.frames) * 2, source.size()) << "played past the source";
        bool found = false;
        // Within a span its next part; else held, or the first part of a span to the other end.
        std::vector<int32_t> other = now == zero ? unit : zero, onward(2), first(2);
        for (int c = 0; c < 2; c++) {
            onward[c] = modelSpanEnd(now[c], target[c], b.frames, left);
            first[c] = modelSpanEnd(now[c], other[c], b.frames, kSpanFrames);
        }
        std::vector<std::vector<int32_t>> ways = {onward};
        if (left == 0)
            ways = {now, first};
        for (const std::vector<int32_t>& to : ways) {
            // Silent at both ends: nothing is read, nothing heard.
            bool moves = now != zero || to != zero;
            bool matches = moves ? glideMatches(&capture.samples[b.first * 2], &source[position * 2],
                                                b.frames, 0, now[0], to[0]) &&
                                       glideMatches(&capture.samples[b.first * 2], &source[position * 2],
                                                    b.frames, 1, now[1], to[1])
                                 : silent(capture.samples, b);
            if (!matches)
                continue;
            found = true;
            if (moves)
                position += static_cast<size_t>(b.frames);
            else if (ups == 1 && downs == 1)
                silentBetween++;
            else if (ups == 0)
                silentBefore++;
            if (left == 0 && to != now) {
                ups += now == zero;
                downs += now == unit;
                target = other;
                left = kSpanFrames;
            }
            left -= std::min<int64_t>(left, b.frames);
            now = to;
            break;
        }
        ASSERT_TRUE(found)
            << "block " << j << " (capture frame " << b.first << ", source frame " << position
            << ") is neither silence nor a glide over the span between silence and gain 1 from "
               "where the source waits";
    }
    EXPECT_EQ(ups, 2) << "the two levels of 0.98 did not each bring the slot up";
    EXPECT_EQ(downs, 1) << "amplitude 0 did not silence the playing slot";
    EXPECT_GT(silentBetween, 0u) << "nothing silent was rendered between the two levels of 0.98";
    printf(
        "%zu blocks of %d frames: %zu silent before the first level above 0, %zu silent at amplitude 0 "
        "between; the source played %zu frames\n",
        blocks.size(), blockFrames, silentBefore, silentBetween, position);
}

}  // namespace
