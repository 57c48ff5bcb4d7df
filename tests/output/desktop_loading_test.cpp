// Sounds registered while a tone plays, heard in real time through a desktop's OSS emulation (pulseaudio,
// pipewire-pulse, ALSA's emulation into the daemon), also with everything held to two processors: the server
// lives on, answers, and the tone goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "desktop_sound.h"
#include "sound_client.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

const char* const kPulsedsp = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";
const char* const kAoss = "/usr/lib/x86_64-linux-gnu/libaoss.so";
const char* const kAlsaPulsePlugin = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so";

// Whole cycles in a 20 ms window of 441 frames and in the looped second: no seam, no leakage.
constexpr double kToneHz = 500, kWavHz = 1500, kMp3Hz = 2500;
constexpr double kPeak = 0.4;
constexpr size_t kWindow = 441;

enum class Output { pulseaudio, pipewire, alsa };

struct LoadingOutput {
    const char* name;
    Output output;
    // When nonzero: the test, and so the daemon, the recorder, the server and its converter, held to this
    // many of the processors it may run on, as on a small machine.
    int processors;
};

void PrintTo(const LoadingOutput& o, std::ostream* os) {
    *os << o.name;
}

// The level of hz in consecutive windows of the left channel over frames [from, to).
std::vector<double> windowLevels(const std::vector<double>& left, size_t from, size_t to, double hz,
                                 size_t window) {
    std::vector<double> levels;
    for (size_t at = from; at + window <= to; at += window)
        levels.push_back(toneLevel(left, at, at + window, hz, 22050));
    return levels;
}

double medianOf(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The loudest 0.1 s of hz, looked at every 50 ms.
double loudestOf(const std::vector<double>& left, size_t from, size_t to, double hz) {
    double loudest = 0;
    for (size_t at = from; at + 2205 <= to; at += 1102)
        loudest = std::max(loudest, toneLevel(left, at, at + 2205, hz, 22050));
    return loudest;
}

// Holds the calling thread (and whatever it starts from then on) to the first count processors it may run on;
// the earlier set comes back with restore().
struct ProcessorHold {
    cpu_set_t before;
    bool held = false;
    bool hold(int count, std::string* why) {
        if (sched_getaffinity(0, sizeof before, &before) != 0) {
            *why = strerror(errno);
            return false;
        }
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; cpu++)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &fewer);
                taken++;
            }
        if (CPU_COUNT(&fewer) < count) {
            *why = "only " + std::to_string(CPU_COUNT(&fewer)) + " processors to run on";
            return false;
        }
        if (sched_setaffinity(0, sizeof fewer, &fewer) != 0) {
            *why = strerror(errno);
            return false;
        }
        held = true;
        return true;
    }
    void restore() {
        if (held)
            sched_setaffinity(0, sizeof before, &before);
        held = false;
    }
    ~ProcessorHold() {
        restore();
    }
};

class DesktopLoading : public ::testing::TestWithParam<LoadingOutput> {
   protected:
    static TempDir* sounds;
    static std::string tone, wav, mp3;
    // What the MP3's conversion takes here, by the converter's own line run by the test.
    static long long conversionMs;
    ProcessorHold processors;
    PulseDaemon daemon;
    std::vector<std::string> env;

    // Long enough for the MP3's conversion however slow the machine is, as measured.
    static int registrationTimeoutMs() {
        return static_cast<int>(std::max(30000LL, 20 * conversionMs));
    }

    static void SetUpTestSuite() {
        unsetenv("PULSE_SERVER");
        unsetenv("LD_PRELOAD");
        unsetenv("ZUVELON_SOUND_OUTPUT");
        unsetenv("ZUVELON_SOUND_EMULATION");
        sounds = new TempDir;
        tone = sounds->file("tone.wav");
        wav = sounds->file("two.wav");
        mp3 = sounds->file("long.mp3");
        writeSteps(tone, {{kToneHz, 1.0}}, kPeak);
        writeSteps(wav, {{kWavHz, 2.0}}, kPeak);
        // Four minutes at 44100 Hz: the server's conversion decodes and resamples it, much longer than the
        // device's queue ahead (0.7 s to 2.3 s on machines of the project's kind).
        runProgram("/usr/bin/sox",
                   {"sox", "-n", "-r", "44100", "-c", "2", mp3, "synth", "240", "sine",
                    std::to_string(kMp3Hz), "vol", std::to_string(kPeak)},
                   {}, 60000);
        // The server's line for it, timed once here.
        std::string converted = sounds->file("converted.wav");
        long long start = nowMs();
        runProgram("/usr/bin/sox", {"sox", mp3, "-r", "22050", "-c2", "-b", "16", converted}, {}, 300000);
        conversionMs = nowMs() - start;
        unlink(converted.c_str());
        printf("the MP3's conversion takes %lld ms here\n", conversionMs);
    }
    static void TearDownTestSuite() {
        delete sounds;
        sounds = nullptr;
    }

    void SetUp() override {
        if (access("/dev/dsp", F_OK) == 0)
            GTEST_SKIP() << "this machine has a /dev/dsp, which the server plays on";
        if (access(kPulsedsp, R_OK) != 0)
            GTEST_SKIP() << kPulsedsp << " is not installed (package libpulsedsp)";
        ASSERT_EQ(access(mp3.c_str(), R_OK), 0) << "sox wrote no MP3 file";
        Output output = GetParam().output;
        std::string why;
        if (GetParam().processors > 0 && !processors.hold(GetParam().processors, &why))
            GTEST_SKIP() << "cannot hold the test to " << GetParam().processors << " processors: " << why;
        if (!daemon.start(
                &why, output == Output::pipewire ? SoundServerKind::pipewire : SoundServerKind::pulseaudio))
            GTEST_SKIP() << "no desktop sound server can run here: " << why;
        env = daemon.env;
        if (output == Output::alsa) {
            if (access(kAoss, R_OK) != 0 || access(kAlsaPulsePlugin, R_OK) != 0)
                GTEST_SKIP() << "ALSA's emulation or its pulse plugin is not installed";
            std::string config = daemon.dir.file("asound.conf");
            writeFile(config,
                      "pcm.!default { type pulse server \"unix:" + daemon.socket + "\" device \"desk\" }\n");
            env.insert(env.end(), {"ZUVELON_SOUND_OUTPUT=alsa", "ALSA_CONFIG_PATH=" + config});
        }
    }

    // Starts the server and the looping tone in slot 0 at the file's own level; with clockMs, the library's
    // clock first, so that the tone is refreshed from its first block on however late the test runs next.
    void startTone(BrowserClient& browser, int clockMs = 0) {
        ASSERT_TRUE(browser.start(env)) << browser.client.error << "\n" << readFile(browser.outputPath);
        SoundClientSound sound{};
        ASSERT_EQ(client_register(&browser.client, 0, tone.c_str(), 1, 1.0f, 30000, &sound), 0)
            << browser.client.error;
        if (clockMs > 0) {
            ASSERT_EQ(client_clock_start(&browser.client, clockMs), 0) << browser.client.error;
        }
        SoundClientLevel level{0, 0.98f, 0.5f};
        ASSERT_EQ(client_start_sounds(&browser.client, &level, 1), 0) << browser.client.error;
    }
};

TempDir* DesktopLoading::sounds = nullptr;
std::string DesktopLoading::tone, DesktopLoading::wav, DesktopLoading::mp3;
long long DesktopLoading::conversionMs = 0;

// The tone of slot 0 in a recording: from its first sound after the check tone to its last.
struct ToneSpan {
    size_t from = 0, to = 0;
};

ToneSpan toneSpanOf(const Stereo& heard) {
    std::vector<Stretch> stretches = soundStretches(heard, 0.05, 2205);
    if (stretches.size() < 2)
        return {};
    return {stretches[1].first, stretches.back().last + 1};
}

// A loader thread registers a short WAV, then a four-minute MP3, while the library's clock keeps the tone
// up; each new sound is switched on for a while once registered.
TEST_P(DesktopLoading, LoaderThreadRegistersWhileTheToneGoesOn) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    // Through the whole run, however long the registrations take (at most their timeouts).
    ReferenceTone reference(daemon);
    ASSERT_TRUE(reference.start(10 + 2 * registrationTimeoutMs() / 1000.0, &problem)) << problem;
    BrowserClient browser;
    startTone(browser, 10);
    if (HasFatalFailure())
        return;
    sleepMs(1000);

    struct Load {
        int slot;
        std::string name;
        double seconds;  // the duration the server must answer
    };
    const Load loads[] = {{1, wav, 2.0}, {2, mp3, 240.0}};
    for (const Load& load : loads) {
        int result = -100;
        SoundClientSound sound{};
        long long took = 0;
        // The library's registration, from a loader thread while the clock thread sends "AMPL".
        std::thread loader([&] {
            long long start = nowMs();
            result = client_register(&browser.client, load.slot, load.name.c_str(), 0, 1.0f,
                                     registrationTimeoutMs(), &sound);
            took = nowMs() - start;
        });
        loader.join();
        EXPECT_EQ(result, SOUND_OK) << browser.client.error << "\n" << readFile(browser.outputPath);
        EXPECT_NEAR(sound.fileSeconds, load.seconds, 0.05);
        printf("registration of slot %d answered after %lld ms\n", load.slot, took);
        client_set_amplitude(&browser.client, load.slot, 0.98f, 0.5f);
        client_switch(&browser.client, load.slot, 1);
        sleepMs(600);
        client_switch(&browser.client, load.slot, 0);
        sleepMs(400);
    }
    client_clock_stop(&browser.client);
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);
    reference.stop();

    Stereo heard = recorder.stop();
    ToneSpan span = toneSpanOf(heard);
    const std::vector<double>& left = heard.left;
    SCOPED_TRACE("stretches of sound" + describeStretches(soundStretches(heard, 0.05, 2205), 22050));
    ASSERT_GT(span.to - span.from, 3u * 22050) << "the tone did not play for the whole run";
    EXPECT_LE(longestQuiet(heard, span.from, span.to, 0.02), kWindow) << "a gap of more than 20 ms";
    std::vector<double> levels = windowLevels(left, span.from + 4410, span.to - 4410, kToneHz, kWindow);
    double median = medianOf(levels);
    EXPECT_GT(median, kPeak * 0.8);
    // The reference stream in the same windows: where the sound server let it dip too (within a window
    // either side, the two streams' queues differing), the tone may dip as far below half its level. A gap
    // is not excused: the longest quiet run above holds however the path did.
    std::vector<double> path = windowLevels(left, span.from + 4410, span.to - 4410, kReferenceHz, kWindow);
    double pathMedian = medianOf(path);
    EXPECT_GT(pathMedian, kReferencePeak * 0.8) << "the reference stream was not heard through the run";
    size_t excused = 0;
    for (size_t i = 0; i < levels.size(); i++) {
        double around = path[i];
        for (size_t j = i > 0 ? i - 1 : 0; j <= std::min(i + 1, path.size() - 1); j++)
            around = std::min(around, path[j]);
        double delivered = std::min(1.0, around / pathMedian);
        if (levels[i] < median / 2 && levels[i] >= median / 2 * delivered)
            excused++;
        EXPECT_GE(levels[i], median / 2 * delivered)
            << "the tone drops to " << levels[i] << " at " << (span.from + 4410 + i * kWindow) / 22050.0
            << " s, while the reference stream kept " << delivered << " of its level";
    }
    printf("%zu windows of the tone below half its level where the reference stream dipped as well\n",
           excused);
    EXPECT_GT(loudestOf(left, span.from, span.to, kWavHz), kPeak * 0.7) << "the WAV is not heard";
    EXPECT_GT(loudestOf(left, span.from, span.to, kMp3Hz), kPeak * 0.7) << "the MP3 is not heard";
    double lowest = levels.empty() ? 0 : *std::min_element(levels.begin(), levels.end());
    printf("the tone's longest quiet run %.1f ms, its lowest 20 ms window %.0f%% of its median\n",
           longestQuiet(heard, span.from, span.to, 0.02) / 22.05, 100 * lowest / median);
}

// A client that registers from its only thread sends nothing while it waits for the reply: the server
// lowers the tone block by block, as for any client that stops refreshing, rather than falling silent. The
// tone's level is taken where it is meant to play at it: the first second, refreshed before the registration,
// and after the reply; the quiet stretch between lasts as long as the conversion does here.
TEST_P(DesktopLoading, RegisteringFromTheOnlyThreadFadesTheTone) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    startTone(browser);
    if (HasFatalFailure())
        return;
    for (int step = 0; step < 100; step++) {
        client_set_amplitude(&browser.client, 0, 0.98f, 0.5f);
        sleepMs(10);
    }
    // The blocking registration: nothing is sent while it waits for the answer.
    SoundClientSound sound{};
    EXPECT_EQ(client_register(&browser.client, 1, mp3.c_str(), 0, 1.0f, registrationTimeoutMs(), &sound),
              SOUND_OK)
        << browser.client.error;
    EXPECT_NEAR(sound.fileSeconds, 240.0, 0.05);
    for (int step = 0; step < 100; step++) {
        client_set_amplitude(&browser.client, 0, 0.98f, 0.5f);
        sleepMs(10);
    }
    EXPECT_EQ(browser.quit(), 0) << readFile(browser.outputPath);

    Stereo heard = recorder.stop();
    ToneSpan span = toneSpanOf(heard);
    const std::vector<double>& left = heard.left;
    SCOPED_TRACE("stretches of sound" + describeStretches(soundStretches(heard, 0.05, 2205), 22050));
    ASSERT_GT(span.to - span.from, 2u * 22050) << "the tone did not come back after the registration";
    std::vector<double> levels = windowLevels(left, span.from, span.to, kToneHz, kWindow);
    // The refreshed first second (50 windows): its first 45 carry the tone's level.
    ASSERT_GT(levels.size(), 50u);
    double median = medianOf(std::vector<double>(levels.begin(), levels.begin() + 45));
    EXPECT_GT(median, kPeak * 0.8);
    // After the first second at full level, the registration's stretch: the longest run of windows below half
    // the level (a window that one late refresh lowers on a busy machine is no such stretch).
    size_t drop = 0, back = 0;
    for (size_t at = 50; at < levels.size();) {
        size_t end = at;
        while (end < levels.size() && levels[end] < median / 2)
            end++;
        if (end - at > back - drop) {
            drop = at;
            back = end;
        }
        at = end + 1;
    }
    ASSERT_GT(back, drop) << "the tone never dropped: the conversion (" << conversionMs
                          << " ms here) did not outlast the queue";
    size_t fading = 0;
    for (size_t i = drop; i < back; i++)
        if (levels[i] >= median * 0.03)
            fading++;
    ASSERT_LT(back, levels.size()) << "the tone is not back after the reply";
    double after = medianOf(std::vector<double>(levels.begin() + back, levels.end()));
    EXPECT_GT(after, median * 0.8) << "the tone is back at " << after << " of the " << median << " before";
    std::string shape;
    for (size_t i = drop > 2 ? drop - 2 : 0; i < std::min(back + 2, levels.size()); i++)
        shape += " " + std::to_string(static_cast<int>(100 * levels[i] / median));
    EXPECT_GE(fading, 5u) << "cut instead of faded; the 20 ms windows in % of the tone:" << shape;
    printf(
        "tone below half its level for %zu ms, of which %zu ms fading; the conversion alone takes %lld ms\n",
        (back - drop) * 20, fading * 20, conversionMs);
}

const LoadingOutput kOutputs[] = {
    {"PulseAudio", Output::pulseaudio, 0},
    {"Pipewire", Output::pipewire, 0},
    {"AlsaEmulation", Output::alsa, 0},
    {"PulseAudioOnTwoProcessors", Output::pulseaudio, 2},
};

INSTANTIATE_TEST_SUITE_P(Outputs, DesktopLoading, ::testing::ValuesIn(kOutputs),
                         [](const ::testing::TestParamInfo<LoadingOutput>& info) { return info.param.name; });

}  // namespace
