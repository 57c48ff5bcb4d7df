// The live way of playing heard in real time through each desktop emulation (pulseaudio, pipewire-pulse,
// ALSA's emulation into the daemon), recorded from a 48000 Hz null sink: a level holds without messages, a
// slot nobody refreshes fades, and a tone has no gap and no dip while conversions run and busy loops take
// every processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "busy_load.h"
#include "conversion_load.h"
#include "spectrum.h"
#include "desktop_live.h"
#include "sound_client.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_hold.h"
#include "tone_measure.h"

namespace {

constexpr int kRate = kLiveSinkRate;
// 20 ms windows at 48000 Hz; every tone below has whole cycles in one (a multiple of 50 Hz).
constexpr size_t kWindow = 960;
constexpr size_t kGapBound = kRate / 50;  // 20 ms: the longest quiet run allowed
// A level held is steady over every 200 ms: the median of ten 20 ms windows (what the listener hears as its
// level; a click within one is the gap tests' to find).
constexpr size_t kSteadyRun = 10;
constexpr double kToneHz = 500, kMarkHz = 2000;
constexpr double kPeak = 0.4;
constexpr double kZipperHz = 880;

class DesktopLive : public ::testing::TestWithParam<LiveOutputCase> {
   protected:
    static TempDir* sounds;
    static std::string tone, mark, mp3, flac, band, zipper;
    PulseDaemon daemon;
    std::vector<std::string> env;

    static void SetUpTestSuite() {
        unsetenv("PULSE_SERVER");
        unsetenv("LD_PRELOAD");
        unsetenv("ZUVELON_SOUND_OUTPUT");
        unsetenv("ZUVELON_SOUND_EMULATION");
        sounds = new TempDir;
        tone = sounds->file("tone.wav");
        mark = sounds->file("mark.wav");
        writeTone(tone, kRate, kToneHz, 1.0, kPeak);
        writeTone(mark, kRate, kMarkHz, 0.1, kPeak);
        band = sounds->file("band.wav");
        runProgram("/usr/bin/sox",
                   {"sox",  "-n",   "-r",  "48000", "-c", "2",     "-b", "16",   band,    "synth", "1",
                    "sine", "5000", "vol", "0.3",   ":",  "synth", "1",  "sine", "15000", "vol",   "0.3"},
                   {}, 60000);
        zipper = sounds->file("zipper.wav");
        writeTone(zipper, kRate, kZipperHz, 1.0, kPeak);
        // Minutes long, so that converting them loads the machine for a while.
        runProgram("/usr/bin/sox",
                   {"sox", "-n", "-r", "44100", "-c", "2", mp3, "synth", "120", "sine", "2500", "vol", "0.3"},
                   {}, 60000);
        runProgram("/usr/bin/sox",
                   {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", flac, "synth", "180", "sine", "3500",
                    "vol", "0.3"},
                   {}, 60000);
    }
    static void TearDownTestSuite() {
        delete sounds;
        sounds = nullptr;
    }

    void SetUp() override {
        std::string why = liveOutputUnavailable(GetParam().output);
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!liveDesktopStart(GetParam().output, daemon, &env, &why))
            GTEST_SKIP() << "no desktop sound server can run here: " << why;
    }

    // Minutes long, so that converting them loads the machine for a while; made for the tests that load.
    static void makeLongFiles() {
        mp3 = sounds->file("long.mp3");
        flac = sounds->file("long.flac");
        runProgram("/usr/bin/sox",
                   {"sox", "-n", "-r", "44100", "-c", "2", mp3, "synth", "120", "sine", "2500", "vol", "0.3"},
                   {}, 60000);
        runProgram("/usr/bin/sox",
                   {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", flac, "synth", "180", "sine", "3500",
                    "vol", "0.3"},
                   {}, 60000);
        ASSERT_EQ(access(mp3.c_str(), R_OK), 0) << "sox wrote no MP3 file";
        ASSERT_EQ(access(flac.c_str(), R_OK), 0) << "sox wrote no FLAC file";
    }

    void registerLoop(BrowserClient& browser, int slot, const std::string& file, int loop) {
        SoundClientSound sound{};
        ASSERT_EQ(client_register(&browser.client, slot, file.c_str(), loop, 1.0f, 30000, &sound), SOUND_OK)
            << browser.client.error << "\n"
            << readFile(browser.outputPath);
    }
};

TempDir* DesktopLive::sounds = nullptr;
std::string DesktopLive::tone, DesktopLive::mark, DesktopLive::mp3, DesktopLive::flac, DesktopLive::band,
    DesktopLive::zipper;

// Where each burst of the mark tone begins: the first window in which it sounds, the next burst no sooner
// than 0.3 s after (a burst lasts 0.1 s; a click within one does not start another).
std::vector<size_t> markOnsets(const Stereo& heard, size_t from, double level) {
    std::vector<size_t> onsets;
    for (size_t at = from; at + kWindow <= heard.left.size(); at += kWindow / 4) {
        if (toneLevel(heard.left, at, at + kWindow, kMarkHz, kRate) <= level)
            continue;
        onsets.push_back(at);
        at += kRate * 3 / 10;
    }
    return onsets;
}

// The tone's level from the windows in [from, to) as a list of percentages of reference, for messages.
std::string levelShape(const Stereo& heard, size_t from, size_t to, double reference) {
    std::string shape;
    for (size_t at = from; at + kWindow <= to && at + kWindow <= heard.left.size(); at += kWindow)
        shape += " " + std::to_string(static_cast<int>(
                           100 * toneLevel(heard.left, at, at + kWindow, kToneHz, kRate) / reference));
    return shape;
}

// What the path delivered of the reference stream in each 20 ms window of the tone's levels (windows from
// `from` on): its level there against its median, the lowest of the window and its two neighbours (the two
// streams' queues differ), at most 1. Every desktop path here loses some of every stream's sound on a loaded
// machine (pipewire's graph a quantum of 5.3 ms at a time, the reference's own too); where the reference
// lost sound, the tone's window is not the server's to answer for.
std::vector<double> referenceDelivered(const Stereo& heard, size_t from, size_t windows, double* median) {
    std::vector<double> path;
    for (size_t i = 0; i < windows; i++) {
        size_t at = from + i * kWindow;
        path.push_back(at + kWindow <= heard.left.size()
                           ? toneLevel(heard.left, at, at + kWindow, kReferenceHz, kRate)
                           : 0.0);
    }
    *median = medianOf(path);
    std::vector<double> delivered(windows, 1.0);
    if (*median <= 0)
        return delivered;
    for (size_t i = 0; i < windows; i++) {
        double around = path[i];
        for (size_t j = i > 0 ? i - 1 : 0; j <= std::min(i + 1, windows - 1); j++)
            around = std::min(around, path[j]);
        delivered[i] = std::min(1.0, around / *median);
    }
    return delivered;
}

// The tone's levels with every window below 90 % of median where the reference stream lost sound as well
// (below 90 % of its level) counted as held at median; the count of windows so excused in *excused.
std::vector<double> excusePath(const std::vector<double>& levels, const std::vector<double>& delivered,
                               double median, size_t* excused) {
    std::vector<double> kept = levels;
    *excused = 0;
    for (size_t i = 0; i < kept.size() && i < delivered.size(); i++) {
        if (delivered[i] < 0.9 && kept[i] < median * 0.9) {
            kept[i] = median;
            (*excused)++;
        }
    }
    return kept;
}

// A level set once stays where it is while nothing is sent; a slot that nobody refreshes for a second
// glides to silence over half a second and stays silent, and the next level brings it back. When its last
// level went out is marked in the recording by a short tone of another slot, sent with it.
TEST_P(DesktopLive, ALevelHoldsUntilTheSlotIsAbandonedThenFades) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    ReferenceTone reference(daemon);
    ASSERT_TRUE(reference.start(20, &problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    registerLoop(browser, 0, tone, 1);
    registerLoop(browser, 1, mark, 0);
    if (HasFatalFailure())
        return;
    SoundClient* c = &browser.client;
    ASSERT_EQ(client_send(c, "AMPL 0 0.98 0.5 0"), 0);
    ASSERT_EQ(client_send(c, "ACTV 0 1"), 0);
    // Refreshed four times a second for two seconds, then left alone with the mark.
    for (int i = 0; i < 8; i++) {
        sleepMs(250);
        ASSERT_EQ(client_send(c, "AMPL 0 0.98 0.5 0"), 0);
    }
    ASSERT_EQ(client_send(c, "AMPL 1 0.98 0.5 0"), 0);
    ASSERT_EQ(client_send(c, "ACTV 1 1"), 0);
    sleepMs(2600);
    // Brought back by a level, marked again.
    ASSERT_EQ(client_send(c, "AMPL 0 0.98 0.5 0"), 0);
    ASSERT_EQ(client_send(c, "AMPL 1 0.98 0.5 0"), 0);
    ASSERT_EQ(client_send(c, "ACTV 1 1"), 0);
    sleepMs(800);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);
    reference.stop();

    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    ASSERT_GT(span.to, span.from) << "nothing heard after the check tone";
    std::vector<size_t> marks = markOnsets(heard, span.from, kPeak / 4);
    ASSERT_EQ(marks.size(), 2u) << "the mark tone was not heard twice";
    size_t left = marks[0], back = marks[1];
    // The server's own time: it renders in blocks of a few milliseconds and looks at the queue every few
    // milliseconds; with the 20 ms windows that gives the bounds below.
    const size_t slack = kRate / 20;
    ToneHold held = toneHold(heard, span.from + kWindow, left + kRate - slack, kToneHz, kWindow);
    SCOPED_TRACE("held: " + describeToneHold(held, kRate));
    ASSERT_GT(held.levels.size(), 100u) << "the tone did not play from its start to the mark";
    EXPECT_NEAR(held.median, kPeak, kPeak * 0.1) << "the level 0.98 plays the file as it is";
    double pathMedian = 0;
    std::vector<double> delivered =
        referenceDelivered(heard, span.from + kWindow, held.levels.size(), &pathMedian);
    EXPECT_GT(pathMedian, kReferencePeak * 0.8) << "the reference stream was not heard through the run";
    size_t excused = 0;
    double steady = lowestRunMedian(excusePath(held.levels, delivered, held.median, &excused), kSteadyRun);
    EXPECT_GE(steady, held.median * 0.9) << "the level fell while nothing was sent:"
                                         << levelShape(heard, span.from, left + kRate, held.median);
    // Between a second and a second and a half after its last level: gliding down, not cut.
    size_t fading = 0, silentFrom = 0, silentRun = 0;
    for (size_t at = left + kRate - slack; at + kWindow <= back; at += kWindow) {
        double level = toneLevel(heard.left, at, at + kWindow, kToneHz, kRate);
        if (level < held.median * 0.9 && level > held.median * 0.1)
            fading++;
        // Silent from the first of five silent windows in a row.
        silentRun = level <= held.median * 0.02 ? silentRun + 1 : 0;
        if (silentRun == 5 && silentFrom == 0)
            silentFrom = at - 4 * kWindow;
    }
    std::string shape = levelShape(heard, left + kRate - slack, left + 2 * kRate, held.median);
    EXPECT_GE(fading, 15u) << "cut instead of a glide of half a second; the windows in %:" << shape;
    ASSERT_GT(silentFrom, 0u) << "never silent; the windows in %:" << shape;
    EXPECT_LE(silentFrom, left + kRate * 3 / 2 + slack)
        << "silent only " << (silentFrom - left) / double(kRate) << " s after its last level:" << shape;
    ToneHold silent = toneHold(heard, silentFrom, back - slack, kToneHz, kWindow);
    EXPECT_LE(silent.levels.empty() ? 1.0 : *std::max_element(silent.levels.begin(), silent.levels.end()),
              held.median * 0.02)
        << "not silent until the next level";
    ToneHold again = toneHold(heard, back + slack, back + kRate / 2, kToneHz, kWindow);
    EXPECT_GE(again.median, held.median * 0.9)
        << "not back at its level after the next one: " << describeToneHold(again, kRate);
    printf(
        "held at %.3f (the lowest 200 ms %.0f %%, %zu windows excused where the reference stream lost "
        "sound), %zu windows of 20 ms fading, silent %.3f s after its last level\n",
        held.median, 100 * steady / held.median, excused, fading, (silentFrom - left) / double(kRate));
}

// The library's clock alone keeps a slot at its level for seconds: one level, then only what the library
// sends by itself.
TEST_P(DesktopLive, TheLibrarysClockAloneKeepsTheLevel) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    ReferenceTone reference(daemon);
    ASSERT_TRUE(reference.start(20, &problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    registerLoop(browser, 0, tone, 1);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(client_set_amplitude(&browser.client, 0, 0.98f, 0.5f), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_switch(&browser.client, 0, 1), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_clock_start(&browser.client, 0), SOUND_OK) << browser.client.error;
    sleepMs(4000);
    client_clock_stop(&browser.client);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);
    reference.stop();

    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    ToneHold hold = toneHold(heard, span.from + kWindow, span.to - kRate / 10, kToneHz, kWindow);
    SCOPED_TRACE(describeToneHold(hold, kRate));
    ASSERT_GT(hold.levels.size(), 150u) << "the tone did not play for the whole run";
    EXPECT_NEAR(hold.median, kPeak, kPeak * 0.1);
    double pathMedian = 0;
    std::vector<double> delivered =
        referenceDelivered(heard, span.from + kWindow, hold.levels.size(), &pathMedian);
    EXPECT_GT(pathMedian, kReferencePeak * 0.8) << "the reference stream was not heard through the run";
    size_t excused = 0;
    double steady = lowestRunMedian(excusePath(hold.levels, delivered, hold.median, &excused), kSteadyRun);
    EXPECT_GE(steady, hold.median * 0.9) << "the level did not hold";
    printf(
        "held at %.3f, the lowest 200 ms %.0f %% (%zu windows excused where the reference stream lost "
        "sound)\n",
        hold.median, 100 * steady / hold.median, excused);
}

// Heard at the rate the device gave (asked for 48000 Hz, no resampling after it): the stream into the sink
// runs at that rate, and a 15 kHz tone is as loud as a 5 kHz one within 1 dB.
TEST_P(DesktopLive, PlaysAtTheDevicesRateWithTheWholeBand) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    registerLoop(browser, 0, band, 0);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(client_set_amplitude(&browser.client, 0, 0.98f, 0.5f), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_switch(&browser.client, 0, 1), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_clock_start(&browser.client, 0), SOUND_OK) << browser.client.error;
    sleepMs(700);
    std::vector<int> rates = sinkInputRates(daemon);
    sleepMs(1800);
    client_clock_stop(&browser.client);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);

    ASSERT_FALSE(rates.empty()) << "no stream played into the sink";
    for (int rate : rates)
        EXPECT_GE(rate, 44100) << "the stream into the sink is not at the device's rate";
    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    ASSERT_GT(span.to, span.from + 19 * kRate / 10) << "the two tones were not heard whole";
    for (int channel = 0; channel < 2; channel++) {
        const std::vector<double>& x = channel == 0 ? heard.left : heard.right;
        // The median of 20 ms windows: the level heard, whatever a click does to one window.
        auto heardLevel = [&](size_t from, size_t to, double hz) {
            std::vector<double> levels;
            for (size_t at = from; at + kWindow <= to; at += kWindow)
                levels.push_back(toneLevel(x, at, at + kWindow, hz, kRate));
            return medianOf(levels);
        };
        double low = heardLevel(span.from + kRate / 5, span.from + kRate * 4 / 5, 5000);
        double high = heardLevel(span.from + kRate * 6 / 5, span.from + kRate * 9 / 5, 15000);
        EXPECT_GT(low, 0.3 * 0.8) << "channel " << channel;
        EXPECT_NEAR(20 * std::log10(high / low), 0, 1.0)
            << "channel " << channel << ": 15 kHz at " << high << ", 5 kHz at " << low;
        printf("channel %d: 15 kHz %+.2f dB against 5 kHz; streams at", channel, 20 * std::log10(high / low));
        for (int rate : rates)
            printf(" %d", rate);
        printf(" Hz\n");
    }
}

// A tone held still, then moved from side to side with a new balance every 10 ms: apart from the tone
// (800..960 Hz) there is at most -80 dB still and -70 dB moving, over 20 Hz..10 kHz; levels stepped at each
// block would leave bursts far above that.
TEST_P(DesktopLive, AMovingToneGlidesWithoutAZipper) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    registerLoop(browser, 0, zipper, 1);
    if (HasFatalFailure())
        return;
    SoundClient* c = &browser.client;
    ASSERT_EQ(client_set_amplitude(c, 0, 0.98f, 0.5f), SOUND_OK) << c->error;
    ASSERT_EQ(client_switch(c, 0, 1), SOUND_OK) << c->error;
    SoundClientPace pace;
    client_pace_begin(&pace, 10);
    for (int step = 0; step < 700; step++) {
        double t = step >= 300 ? (step - 300) / 100.0 : 0;
        double balance = 0.5 + 0.45 * std::sin(2 * M_PI * t / 3);
        ASSERT_EQ(client_set_amplitude(c, 0, 0.98f, static_cast<float>(balance)), SOUND_OK) << c->error;
        client_pace_wait(c, &pace);
    }
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);

    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    const size_t n = 131072;  // 2.7 s
    ASSERT_GT(span.to, span.from + 6 * kRate) << "the tone did not play for the run";
    struct Part {
        const char* what;
        size_t from;
        double atMostDb;
    } parts[] = {{"still", span.from + kRate / 8, -80}, {"moving", span.from + kRate * 13 / 4, -70}};
    for (const Part& part : parts) {
        for (int channel = 0; channel < 2; channel++) {
            const std::vector<double>& x = channel == 0 ? heard.left : heard.right;
            double db = offToneDb(powerSpectrum(x, part.from, n), kRate, 20, 10000, 800, 960);
            EXPECT_LE(db, part.atMostDb) << part.what << ", channel " << channel;
            printf("%s, channel %d: %.1f dB apart from the tone\n", part.what, channel, db);
        }
    }
}

// The seconds a load run lasts: LIVE_LOAD_SECONDS when set (the long runs of scripts/live_load_runs.sh).
int loadSeconds() {
    const char* set = getenv("LIVE_LOAD_SECONDS");
    int seconds = set ? atoi(set) : 0;
    return seconds > 0 ? seconds : 12;
}

// A looping tone with busy loops on every processor this test may run on and long files converted one after
// another beside it: no quiet run over 20 ms and no 20 ms window below half the tone's level.
TEST_P(DesktopLive, NoGapWithEveryProcessorBusyAndConversionsGoingOn) {
    makeLongFiles();
    if (HasFatalFailure())
        return;
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    registerLoop(browser, 0, tone, 1);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(client_set_amplitude(&browser.client, 0, 0.98f, 0.5f), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_switch(&browser.client, 0, 1), SOUND_OK) << browser.client.error;
    ASSERT_EQ(client_clock_start(&browser.client, 0), SOUND_OK) << browser.client.error;
    sleepMs(500);
    BusyLoops loops;
    ASSERT_TRUE(loops.start());
    ConversionLoad load;
    load.start(&browser.client, {mp3, flac}, {1, 2, 3});
    int seconds = loadSeconds();
    sleepMs(seconds * 1000);
    double busy = busyLoopsSeconds(loops);
    loops.stop();
    load.stop();
    sleepMs(300);
    client_clock_stop(&browser.client);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);
    EXPECT_EQ(load.failed, 0) << readFile(browser.outputPath);

    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    ToneHold hold = toneHold(heard, span.from + kWindow, span.to - kRate / 10, kToneHz, kWindow);
    SCOPED_TRACE(describeToneHold(hold, kRate));
    ASSERT_GT(hold.levels.size(), static_cast<size_t>(seconds * 50)) << "the tone did not play for the run";
    EXPECT_NEAR(hold.median, kPeak, kPeak * 0.1);
    EXPECT_LE(hold.longestQuiet, kGapBound) << "a gap";
    EXPECT_EQ(hold.dips, 0u) << "dips below half the level";
    printf("%d s on %d processors, all busy (%.1f s of busy loops), %d registrations: %s\n", seconds,
           processorsAvailable(), busy, load.registered.load(), describeToneHold(hold, kRate).c_str());
}

INSTANTIATE_TEST_SUITE_P(Outputs, DesktopLive, ::testing::ValuesIn(kLiveOutputs),
                         [](const ::testing::TestParamInfo<LiveOutputCase>& info) {
                             return info.param.name;
                         });

}  // namespace
