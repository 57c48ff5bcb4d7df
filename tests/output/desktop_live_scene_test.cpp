// A browser's world in the live way, heard in real time through each desktop emulation: an ambient loop and
// 16 sources moving round the listener, every slot levelled from the scene's model each frame at 60 frames a
// second, sounds of every kind loaded mid-run with the non-blocking pair (two of them minutes long, and a
// playing slot loaded anew), while busy loops take every processor: no quiet run over 20 ms, the ambient
// never below half its level, and every sound loaded and heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "busy_load.h"
#include "desktop_live.h"
#include "midi_writer.h"
#include "sound_client.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_hold.h"
#include "tone_measure.h"

namespace {

constexpr int kRate = kLiveSinkRate;
constexpr size_t kWindow = 960;           // 20 ms, whole cycles of every tone below (multiples of 50 Hz)
constexpr size_t kGapBound = kRate / 50;  // 20 ms
constexpr double kAmbientHz = 400, kAmbientPeak = 0.25;
constexpr int kMoving = 16;
constexpr double kMovingPeak = 0.02;
constexpr double kLoadedPeak = 0.05;

double movingHz(int k) {
    return 1200 + 150 * k;
}

// A sound loaded mid-run: its file, the slot it goes into, and the tone it holds (0: none to look for).
struct Loaded {
    std::string file;
    int slot;
    double hz;
};

int runSeconds() {
    const char* set = getenv("LIVE_LOAD_SECONDS");
    int seconds = set ? atoi(set) : 0;
    return seconds > 0 ? seconds : 12;
}

class DesktopLiveScene : public ::testing::TestWithParam<LiveOutputCase> {
   protected:
    static TempDir* sounds;
    static std::string ambient;
    static std::vector<std::string> moving;
    static std::vector<Loaded> loads;
    PulseDaemon daemon;
    std::vector<std::string> env;

    static std::string make(const std::string& name, double hz, double seconds, int rate,
                            const std::vector<std::string>& extra = {}) {
        std::string path = sounds->file(name);
        std::vector<std::string> argv = {"sox", "-n", "-r", std::to_string(rate), "-c", "2"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {path, "synth", std::to_string(seconds), "sine", std::to_string(hz), "vol",
                                 std::to_string(kLoadedPeak)});
        runProgram("/usr/bin/sox", argv, {}, 60000);
        return path;
    }

    static void SetUpTestSuite() {
        unsetenv("PULSE_SERVER");
        unsetenv("LD_PRELOAD");
        unsetenv("ZUVELON_SOUND_OUTPUT");
        unsetenv("ZUVELON_SOUND_EMULATION");
        sounds = new TempDir;
        ambient = sounds->file("ambient.wav");
        writeTone(ambient, kRate, kAmbientHz, 1.0, kAmbientPeak);
        for (int k = 0; k < kMoving; k++) {
            moving.push_back(sounds->file("moving" + std::to_string(k) + ".wav"));
            writeTone(moving.back(), kRate, movingHz(k), 1.0, kMovingPeak);
        }
        std::string opusSource = make("opus.wav", 6000, 2, 48000, {"-b", "16"});
        std::string opus = sounds->file("short.opus");
        runProgram("/usr/bin/opusenc", {"opusenc", "--quiet", opusSource, opus}, {}, 60000);
        std::string midi = sounds->file("tune.mid");
        writeFile(midi, midiFile({{0, 0, 69, 0.0, 1.5}, {0, 0, 76, 0.5, 1.0}}));
        loads = {
            {make("short.wav", 4000, 1, 44100, {"-b", "16"}), 20, 4000},
            {make("short.aiff", 4500, 1, 22050, {"-b", "16"}), 21, 4500},
            {make("short.ogg", 5000, 2, 44100), 22, 5000},
            {make("short.flac", 5500, 2, 48000, {"-b", "16"}), 23, 5500},
            {opus, 24, 6000},
            {midi, 25, 0},
            {make("long.mp3", 6500, 120, 44100), 26, 6500},
            {make("long.flac", 7000, 180, 44100, {"-b", "16"}), 27, 7000},
            // A playing slot loaded anew: one of the moving sources gets another sound.
            {make("again.wav", 7500, 3, 48000, {"-b", "16"}), kMoving, 7500},
        };
    }
    static void TearDownTestSuite() {
        delete sounds;
        sounds = nullptr;
        moving.clear();
        loads.clear();
    }

    void SetUp() override {
        std::string why = liveOutputUnavailable(GetParam().output);
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const Loaded& l : loads)
            ASSERT_EQ(access(l.file.c_str(), R_OK), 0) << "no " << l.file;
        if (!liveDesktopStart(GetParam().output, daemon, &env, &why))
            GTEST_SKIP() << "no desktop sound server can run here: " << why;
    }
};

TempDir* DesktopLiveScene::sounds = nullptr;
std::string DesktopLiveScene::ambient;
std::vector<std::string> DesktopLiveScene::moving;
std::vector<Loaded> DesktopLiveScene::loads;

// Source k at frame time t: round the listener at its own speed, nearer and farther between the two
// ellipsoids, a little above and below.
SoundClientSoundNode movingNode(int k, double t) {
    SoundClientSoundNode node;
    client_sound_node_init(&node);
    double angle = t * (0.6 + 0.15 * k) + k;
    double radius = 2.5 + 1.5 * std::sin(0.7 * t + k);
    node.location[0] = static_cast<float>(radius * std::cos(angle));
    node.location[1] = static_cast<float>(0.5 * std::sin(t + k));
    node.location[2] = static_cast<float>(radius * std::sin(angle));
    return node;
}

TEST_P(DesktopLiveScene, AWorldLoadsWhileEverySlotIsLevelledEachFrame) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    ASSERT_TRUE(liveBrowserStart(browser, env)) << browser.client.error << "\n"
                                                << readFile(browser.outputPath);
    SoundClient* c = &browser.client;
    SoundClientSound sound{};
    ASSERT_EQ(client_register(c, 0, ambient.c_str(), 1, 1.0f, 30000, &sound), SOUND_OK) << c->error;
    for (int k = 0; k < kMoving; k++)
        ASSERT_EQ(client_register(c, k + 1, moving[k].c_str(), 1, 1.0f, 30000, &sound), SOUND_OK) << c->error;
    SoundClientListener listener;
    client_listener_init(&listener);
    SoundClientSoundNode still;
    client_sound_node_init(&still);
    still.spatialize = 0;
    // Every slot as the scene levels it at time t: the ambient and the loaded sounds still, at the listener.
    auto levelOf = [&](int slot, double t, SoundClientLevel* level) {
        SoundClientSceneLevel out;
        SoundClientSoundNode node = slot >= 1 && slot <= kMoving ? movingNode(slot - 1, t) : still;
        ASSERT_EQ(client_scene_level(c, &node, &listener, &out), SOUND_OK) << c->error;
        *level = {slot, out.amplitude, out.balance};
    };
    std::vector<SoundClientLevel> start(kMoving + 1);
    for (int slot = 0; slot <= kMoving; slot++)
        levelOf(slot, 0, &start[slot]);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(client_start_sounds(c, start.data(), kMoving + 1), SOUND_OK) << c->error;
    ASSERT_EQ(client_clock_start(c, 0), SOUND_OK) << c->error;

    BusyLoops loops;
    ASSERT_TRUE(loops.start());
    std::vector<std::unique_ptr<SoundClientRegistration>> registrations(loads.size());
    std::vector<int> results(loads.size(), SOUND_PENDING);
    std::vector<int> levelled = {0};
    for (int k = 1; k <= kMoving; k++)
        levelled.push_back(k);
    size_t next = 0;
    int seconds = runSeconds(), frames = seconds * 60, failedCalls = 0;
    SoundClientPace pace;
    client_pace_begin(&pace, 16);
    for (int frame = 0; frame < frames; frame++) {
        double t = frame / 60.0;
        // A load a second from the first second on; the next once the library takes it.
        if (next < loads.size() && t >= 1.0 + next) {
            registrations[next].reset(new SoundClientRegistration());
            int started = client_register_start(c, registrations[next].get(), loads[next].slot,
                                                loads[next].file.c_str(), loads[next].slot != kMoving, 1.0f);
            if (started == SOUND_OK) {
                if (std::find(levelled.begin(), levelled.end(), loads[next].slot) == levelled.end())
                    levelled.push_back(loads[next].slot);
                next++;
            } else if (started != SOUND_BUSY) {
                ADD_FAILURE() << "load " << loads[next].file << ": " << c->error;
                next++;
            }
        }
        for (size_t i = 0; i < next; i++) {
            if (results[i] != SOUND_PENDING)
                continue;
            results[i] = client_register_poll(c, registrations[i].get());
            if (results[i] == SOUND_OK && loads[i].slot != kMoving)
                failedCalls += client_switch(c, loads[i].slot, 1) < 0;
        }
        // Every slot levelled every frame, the converting ones too.
        for (int slot : levelled) {
            SoundClientLevel level = {slot, 0, 0.5f};
            levelOf(slot, t, &level);
            failedCalls += client_set_amplitude(c, slot, level.amplitude, level.balance) < 0;
        }
        client_pace_wait(c, &pace);
    }
    double busy = busyLoopsSeconds(loops);
    loops.stop();
    for (size_t i = 0; i < next; i++)
        if (results[i] == SOUND_PENDING)
            results[i] = client_register_wait(c, registrations[i].get(), 60000);
    client_clock_stop(c);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);
    EXPECT_EQ(failedCalls, 0) << c->error;
    EXPECT_EQ(next, loads.size()) << "not every load was started in the run";
    for (size_t i = 0; i < next; i++)
        EXPECT_EQ(results[i], SOUND_OK) << loads[i].file << ": " << registrations[i]->error;

    Stereo heard = recorder.stop();
    keepRecording(heard);
    FrameSpan span = spanAfter(heard, 1);
    ToneHold hold = toneHold(heard, span.from + kWindow, span.to - kRate / 10, kAmbientHz, kWindow);
    SCOPED_TRACE("the ambient: " + describeToneHold(hold, kRate));
    ASSERT_GT(hold.levels.size(), static_cast<size_t>(seconds * 45)) << "the scene did not play for the run";
    EXPECT_NEAR(hold.median, kAmbientPeak, kAmbientPeak * 0.1);
    EXPECT_LE(hold.longestQuiet, kGapBound) << "a gap";
    EXPECT_EQ(hold.dips, 0u) << "the ambient dipped below half its level";
    // Every loaded tone heard: its loudest 0.1 s near its file's level.
    for (const Loaded& l : loads) {
        if (l.hz == 0)
            continue;
        double loudest = 0;
        for (size_t at = span.from; at + kRate / 10 <= span.to; at += kRate / 20)
            loudest = std::max(loudest, toneLevel(heard.left, at, at + kRate / 10, l.hz, kRate));
        EXPECT_GT(loudest, kLoadedPeak * 0.5) << l.file << " was not heard";
    }
    printf("%d s of the scene on %d processors, all busy (%.1f s of busy loops); the ambient: %s\n", seconds,
           processorsAvailable(), busy, describeToneHold(hold, kRate).c_str());
}

INSTANTIATE_TEST_SUITE_P(Outputs, DesktopLiveScene, ::testing::ValuesIn(kLiveOutputs),
                         [](const ::testing::TestParamInfo<LiveOutputCase>& info) {
                             return info.param.name;
                         });

}  // namespace
