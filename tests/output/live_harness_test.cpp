// The live tests' own tools on signals of known shape: the tone-hold measure finds a gap and a dip where they
// were made and none in a steady tone; the busy loops run on every processor and end with their test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "busy_load.h"
#include "spectrum.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_hold.h"

namespace {

constexpr int kRate = 48000;
constexpr double kHz = 500;
constexpr size_t kWindow = 960;  // 20 ms: ten whole cycles

// Two seconds of the tone at 0.4 on both channels, with frames [from, from + frames) multiplied by gain.
Stereo toneWith(size_t from, size_t frames, double gain) {
    Stereo s;
    s.rate = kRate;
    for (size_t i = 0; i < 2u * kRate; i++) {
        double v = 0.4 * std::sin(2 * M_PI * kHz * static_cast<double>(i) / kRate);
        if (i >= from && i < from + frames)
            v *= gain;
        s.left.push_back(v);
        s.right.push_back(v);
    }
    return s;
}

struct HoldCase {
    const char* what;
    size_t from, frames;
    double gain;
    size_t quietAtLeast, quietAtMost;  // frames
    size_t dipsAtLeast, dipsAtMost;
};

TEST(LiveHarness, ToneHoldFindsGapsAndDipsWhereTheyAre) {
    const HoldCase cases[] = {
        {"a steady tone", 0, 0, 1.0, 0, 4, 0, 0},
        // 25 ms of nothing: a gap of its length, and the windows it covers are dips.
        {"a 25 ms gap", kRate, 1200, 0.0, 1200, 1204, 1, 2},
        // 19 ms of nothing is within the bound the tests set.
        {"a 19 ms gap", kRate, 912, 0.0, 912, 916, 0, 1},
        // 60 ms at 40 %: not quiet, yet below half for at least two whole windows.
        {"a dip to 40 % for 60 ms", kRate, 2880, 0.4, 0, 4, 2, 4},
        {"a dip to 60 %", kRate, 2880, 0.6, 0, 4, 0, 0},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.what);
        ToneHold hold = toneHold(toneWith(c.from, c.frames, c.gain), 0, 2 * kRate, kHz, kWindow);
        SCOPED_TRACE(describeToneHold(hold, kRate));
        EXPECT_NEAR(hold.median, 0.4, 0.001);
        EXPECT_GE(hold.longestQuiet, c.quietAtLeast);
        EXPECT_LE(hold.longestQuiet, c.quietAtMost);
        EXPECT_GE(hold.dips, c.dipsAtLeast);
        EXPECT_LE(hold.dips, c.dipsAtMost);
        if (c.quietAtLeast > 0) {
            EXPECT_NEAR(static_cast<double>(hold.longestQuietAt), static_cast<double>(c.from), 2);
        }
        if (c.dipsAtLeast > 0) {
            EXPECT_NEAR(static_cast<double>(hold.firstDipAt), static_cast<double>(c.from), kWindow);
        }
    }
}

TEST(LiveHarness, SpanAfterSkipsTheCheckToneAndJoinsShortGaps) {
    Stereo s = toneWith(0, 0, 1.0);
    // Silence between 0.2 and 0.6 s (the check tone before it), and a 30 ms gap in the sound after it.
    for (size_t i = kRate / 5; i < kRate * 6 / 10; i++)
        s.left[i] = s.right[i] = 0;
    for (size_t i = kRate; i < kRate + 1440; i++)
        s.left[i] = s.right[i] = 0;
    FrameSpan span = spanAfter(s, 1);
    EXPECT_NEAR(static_cast<double>(span.from), kRate * 0.6, 100);
    EXPECT_NEAR(static_cast<double>(span.to), 2.0 * kRate, 100);
    EXPECT_EQ(spanAfter(s, 2).to, 0u) << "only two stretches";
}

// A tone whose gain moves from 1 to 0 over the run, in steps every stepFrames (1: smoothly).
std::vector<double> movingTone(size_t frames, size_t stepFrames) {
    std::vector<double> x;
    for (size_t i = 0; i < frames; i++) {
        size_t held = i / stepFrames * stepFrames;
        double gain = 1 - static_cast<double>(held) / static_cast<double>(frames);
        x.push_back(0.4 * gain * std::sin(2 * M_PI * 880 * static_cast<double>(i) / kRate));
    }
    return x;
}

// What is not the tone: the leakage of a steady or smoothly moving tone stays far below the goals of the
// measure (-80 and -70 dB); gains stepped every 1024 frames, as blocks of a fixed level do, come out far
// above.
TEST(LiveHarness, OffToneEnergyTellsStepsFromAGlide) {
    const size_t n = 131072;
    struct SpectrumCase {
        const char* what;
        size_t stepFrames;
        double atLeastDb, atMostDb;
    } cases[] = {
        {"a still tone", n, -400, -100},
        {"a smooth fade", 1, -400, -90},
        {"a fade in steps of 1024 frames", 1024, -60, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        double db = offToneDb(powerSpectrum(movingTone(n, c.stepFrames), 0, n), kRate, 20, 10000, 800, 960);
        printf("%s: %.1f dB\n", c.what, db);
        EXPECT_GE(db, c.atLeastDb);
        EXPECT_LE(db, c.atMostDb);
    }
}

TEST(LiveHarness, BusyLoopsRunOnEveryProcessorAndEnd) {
    int processors = processorsAvailable();
    ASSERT_GE(processors, 1);
    BusyLoops loops;
    ASSERT_TRUE(loops.start());
    ASSERT_EQ(loops.pids.size(), static_cast<size_t>(processors));
    std::vector<pid_t> pids = loops.pids;
    // Spinning: each is running or ready to run whenever it is looked at, and they use processor time.
    sleepMs(200);
    for (pid_t pid : pids) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        ASSERT_NE(close, std::string::npos) << stat;
        EXPECT_EQ(stat.substr(close + 2, 1), "R") << stat;
    }
    EXPECT_GT(busyLoopsSeconds(loops), 0.0);
    loops.stop();
    EXPECT_TRUE(loops.pids.empty());
    for (pid_t pid : pids)
        EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << "loop " << pid << " is still there";
}

}  // namespace
