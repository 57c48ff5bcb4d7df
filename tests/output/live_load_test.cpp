// The live server's own pacing under load, on the device stand-in: with busy loops on every processor this
// test may run on and long files converted one after another, the device never stands empty for more than
// 20 ms, and what it took is the looping tone at its level throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "busy_load.h"
#include "capture_measure.h"
#include "conversion_load.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_hold.h"
#include "wav_writer.h"

namespace {

constexpr int kRate = 48000;
constexpr double kToneHz = 500, kPeak = 0.4;
constexpr size_t kWindow = 960;        // 20 ms, ten cycles of the tone
constexpr long long kGapBoundMs = 20;  // the longest the device may stand empty

int loadSeconds() {
    const char* set = getenv("LIVE_LOAD_SECONDS");
    int seconds = set ? atoi(set) : 0;
    return seconds > 0 ? seconds : 12;
}

TEST(LiveLoad, TheDeviceStaysFedWithEveryProcessorBusy) {
    TempDir dir;
    std::string tone = dir.file("tone.wav"), mp3 = dir.file("long.mp3"), flac = dir.file("long.flac");
    std::vector<int16_t> samples;
    for (int i = 0; i < kRate; i++) {
        int16_t v =
            static_cast<int16_t>(std::lround(kPeak * 32767 * std::sin(2 * M_PI * kToneHz * i / kRate)));
        samples.push_back(v);
        samples.push_back(v);
    }
    ASSERT_TRUE(writeWav16Stereo(tone, samples, kRate));
    // Minutes long, so that converting them loads the machine for a while.
    runProgram("/usr/bin/sox", {"sox", "-n", "-r", "44100", "-c", "2", mp3, "synth", "120", "sine", "2500"},
               {}, 60000);
    runProgram("/usr/bin/sox",
               {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", flac, "synth", "180", "sine", "3500"}, {},
               60000);
    ASSERT_EQ(access(mp3.c_str(), R_OK), 0) << "sox wrote no MP3 file";
    ASSERT_EQ(access(flac.c_str(), R_OK), 0) << "sox wrote no FLAC file";

    LaunchedServer server;
    server.exact = 0;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    ASSERT_EQ(server.client.live, 1) << server.output();
    SoundClient* c = &server.client;
    SoundClientSound sound{};
    ASSERT_EQ(client_register(c, 0, tone.c_str(), 1, 1.0f, 30000, &sound), SOUND_OK) << c->error;
    ASSERT_EQ(client_set_amplitude(c, 0, 0.98f, 0.5f), SOUND_OK) << c->error;
    ASSERT_EQ(client_switch(c, 0, 1), SOUND_OK) << c->error;
    ASSERT_EQ(client_clock_start(c, 0), SOUND_OK) << c->error;
    sleepMs(500);
    BusyLoops loops;
    ASSERT_TRUE(loops.start());
    ConversionLoad load;
    load.start(c, {mp3, flac}, {1, 2, 3});
    int seconds = loadSeconds();
    sleepMs(seconds * 1000);
    loops.stop();
    load.stop();
    client_clock_stop(c);
    EXPECT_EQ(server.quit(), 0) << server.output();
    EXPECT_EQ(load.failed, 0) << server.output();

    std::vector<DspUnderrun> underruns = dspStandinUnderruns(server.logPath);
    long long longest = 0;
    std::string gaps;
    for (const DspUnderrun& u : underruns) {
        if (u.ms > kGapBoundMs)
            gaps += "\n  the device stood empty for " + std::to_string(u.ms) + " ms at " +
                    std::to_string(u.atMs) + " ms";
        longest = std::max(longest, u.ms);
    }
    // What the server said (its priority, a priority given up) tells a stall of the server from one of the
    // machine.
    EXPECT_LE(longest, kGapBoundMs) << gaps << "\nthe server said:\n" << server.output();
    Stereo took = loadCapture(server.capturePath);
    ASSERT_EQ(took.rate, kRate);
    FrameSpan span = spanAfter(took, 0);
    ToneHold hold = toneHold(took, span.from + kWindow, span.to - kWindow, kToneHz, kWindow);
    SCOPED_TRACE(describeToneHold(hold, kRate));
    ASSERT_GT(hold.levels.size(), static_cast<size_t>(seconds * 50)) << "the tone did not play for the run";
    EXPECT_NEAR(hold.median, kPeak, kPeak * 0.05);
    EXPECT_EQ(hold.dips, 0u);
    EXPECT_EQ(hold.longestQuiet * 1000 / kRate, 0u) << "silence rendered within the tone";
    printf("%d s on %d processors, all busy, %d registrations: %zu underruns, the longest %lld ms; %s\n",
           seconds, processorsAvailable(), load.registered.load(), underruns.size(), longest,
           describeToneHold(hold, kRate).c_str());
}

}  // namespace
