// Sounds registered while a tone plays, heard in real time through a desktop's OSS emulation (pulseaudio,
// pipewire-pulse, ALSA's emulation into the daemon), also with everything held to two processors: the server
// lives on, answers, and the tone goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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

// Both channels at most this far from zero: no sound, for the gap check and for holes.
constexpr double kQuietLevel = 0.02;
// A quiet run at least this long is a hole in the path, not a moment of the tone: a tone of the tests' levels
// passes zero within a frame.
constexpr size_t kHoleFrames = 8;

// The amplitude of a sine of hz fitted to frames [from, to) of x by least squares, its phase its own.
double fittedLevel(const std::vector<double>& x, size_t from, size_t to, double hz) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t i = from; i < to; i++) {
        double w = 2 * M_PI * hz * static_cast<double>(i) / 22050;
        double c = std::cos(w), s = std::sin(w);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[i] * c;
        xs += x[i] * s;
    }
    double det = cc * ss - cs * cs;
    if (det <= 1e-9)
        return 0;
    double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
    return std::sqrt(a * a + b * b);
}

// The pieces a window is measured in: 4 ms, whole cycles of every tone here (500, 1500 and 2500 Hz) within a
// fraction, so that each is measured apart from the others in so short a piece.
constexpr size_t kPieceFrames = 88;

// The level of hz in the left channel over frames [at, at + window) as a listener hears it. A desktop daemon
// that misses one of its cycles leaves a quantum of a stream out (256 frames at 48 kHz, about 117 here): a
// quiet run, or a skip without one, after which the tone goes on shifted in phase, so that one measure across
// the window falls far below what is heard on either side of the click. So the window is measured in pieces,
// each with its own phase, laid from the start of each sounding stretch between its quiet runs (the rest of a
// stretch shorter than half a piece joins its last piece, a stretch that short is left out), and its level is
// the median piece: a click touches one or two of them, a tone played lower than its level (for a block at
// least) all. The quiet runs themselves are bounded by the gap check; holes counts them.
double heardLevel(const Stereo& s, size_t at, size_t window, double hz, size_t* holes) {
    size_t end = std::min(at + window, s.left.size());
    std::vector<std::pair<size_t, size_t>> sounding;
    size_t from = at, quiet = 0;
    for (size_t i = at; i < end; i++) {
        bool silent = std::fabs(s.left[i]) <= kQuietLevel && std::fabs(s.right[i]) <= kQuietLevel;
        quiet = silent ? quiet + 1 : 0;
        if (quiet == kHoleFrames) {
            (*holes)++;
            if (i + 1 - kHoleFrames > from)
                sounding.push_back({from, i + 1 - kHoleFrames});
        }
        if (quiet >= kHoleFrames)
            from = i + 1;
    }
    if (end > from)
        sounding.push_back({from, end});
    std::vector<double> pieces;
    for (const auto& stretch : sounding)
        for (size_t piece = stretch.first; piece + kPieceFrames / 2 <= stretch.second;
             piece += kPieceFrames) {
            size_t pieceEnd = piece + kPieceFrames + kPieceFrames / 2 > stretch.second ? stretch.second
                                                                                       : piece + kPieceFrames;
            pieces.push_back(fittedLevel(s.left, piece, pieceEnd, hz));
            if (pieceEnd == stretch.second)
                break;
        }
    return medianOf(pieces);
}

// The loudest 0.1 s of hz as heard, looked at every 50 ms.
double loudestOf(const Stereo& heard, size_t from, size_t to, double hz) {
    double loudest = 0;
    size_t holes = 0;
    for (size_t at = from; at + 2205 <= to; at += 1102)
        loudest = std::max(loudest, heardLevel(heard, at, 2205, hz, &holes));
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

// How the tone of slot 0 went on between its first and last 0.2 s, in 20 ms windows, against the reference
// stream heard in the same windows.
struct ToneJudgement {
    size_t longestQuiet = 0;  // frames
    double median = 0, pathMedian = 0, lowest = 0;
    // Windows where the tone fell below half its level further than the reference stream did.
    std::vector<std::string> dips;
    size_t excused = 0;  // windows below half where the reference stream dipped as well
    size_t holes = 0;    // quiet runs of the path inside the tone's windows
};

ToneJudgement judgeTone(const Stereo& heard, ToneSpan span) {
    ToneJudgement judged;
    judged.longestQuiet = longestQuiet(heard, span.from, span.to, kQuietLevel);
    std::vector<double> levels;
    std::vector<bool> holed;
    for (size_t at = span.from + 4410; at + kWindow <= span.to - 4410; at += kWindow) {
        size_t holes = judged.holes;
        levels.push_back(heardLevel(heard, at, kWindow, kToneHz, &judged.holes));
        holed.push_back(judged.holes > holes);
    }
    judged.median = medianOf(levels);
    judged.lowest = levels.empty() ? 0 : *std::min_element(levels.begin(), levels.end());
    // The reference stream in the same windows: where the sound server let it dip too (within a window
    // either side, the two streams' queues differing), the tone may dip as far below half its level. A gap
    // is not excused: the longest quiet run holds however the path did. A window with a hole says nothing of
    // the path's level (the reference measures low across the hole, as the tone would), and the tone is
    // measured around the hole already: it counts neither in the reference's median nor as an excuse, or a
    // hole next to a block played low would excuse that block.
    std::vector<double> path =
        windowLevels(heard.left, span.from + 4410, span.to - 4410, kReferenceHz, kWindow);
    std::vector<double> unholed;
    for (size_t j = 0; j < path.size() && j < holed.size(); j++)
        if (!holed[j])
            unholed.push_back(path[j]);
    judged.pathMedian = medianOf(unholed.empty() ? path : unholed);
    for (size_t i = 0; i < levels.size() && i < path.size(); i++) {
        double around = judged.pathMedian;
        for (size_t j = i > 0 ? i - 1 : 0; j <= std::min(i + 1, path.size() - 1); j++)
            if (!holed[j])
                around = std::min(around, path[j]);
        double delivered = judged.pathMedian > 0 ? std::min(1.0, around / judged.pathMedian) : 1.0;
        if (levels[i] >= judged.median / 2)
            continue;
        if (levels[i] >= judged.median / 2 * delivered) {
            judged.excused++;
            continue;
        }
        judged.dips.push_back("the tone drops to " + std::to_string(levels[i]) + " at " +
                              std::to_string((span.from + 4410 + i * kWindow) / 22050.0) +
                              " s, while the reference stream kept " + std::to_string(delivered) +
                              " of its level");
    }
    return judged;
}

// What the judge makes of recordings of known shape: the tone and the reference stream, 4 s, with what a
// desktop daemon that misses cycles does to them (a quantum of one stream or of the whole mix left out, as a
// quiet run or as a skip, the stream going on after it), and with faults of the sound itself.
struct Lapse {
    size_t at, frames;
};
struct JudgedCase {
    const char* name;
    std::vector<Lapse> holes;      // quiet runs in both streams, each stream going on after it where it was
    std::vector<Lapse> toneHoles;  // the same in the tone's stream only
    std::vector<Lapse> toneSkips;  // the tone's stream jumps ahead by frames, without a quiet run
    size_t lowFrom, lowTo;         // frames where the tone plays at 0.4 of its level
    bool dips, gap;                // what the judge must find
    size_t every = 0;              // when nonzero: a quantum of the whole mix that often through the run
};

// A stream as heard: a sine that pauses in each hole and skips ahead at each skip; lowered in [from, to).
std::vector<double> heardStream(double hz, double peak, size_t frames, const std::vector<Lapse>& holes,
                                const std::vector<Lapse>& skips, size_t lowFrom, size_t lowTo) {
    std::vector<double> x;
    size_t n = 0;
    for (size_t k = 0; k < frames; k++) {
        bool inHole = false;
        for (const Lapse& h : holes)
            inHole = inHole || (k >= h.at && k < h.at + h.frames);
        for (const Lapse& skip : skips)
            n += k == skip.at ? skip.frames : 0;
        if (inHole) {
            x.push_back(0);
            continue;
        }
        double gain = k >= lowFrom && k < lowTo ? 0.4 : 1.0;
        x.push_back(gain * peak * std::sin(2 * M_PI * hz * static_cast<double>(n) / 22050));
        n++;
    }
    return x;
}

TEST(DesktopLoadingJudge, LapsesOfThePathAreClicksAndTheSoundsFaultsAreNot) {
    // Inside the 41st of the judged windows; a quantum of 48 kHz as heard at 22050 Hz; a block of the server.
    const size_t at = 4410 + 40 * kWindow + 200, quantum = 117, block = 1024;
    const JudgedCase cases[] = {
        {"a quantum of the whole mix", {{at, quantum}}, {}, {}, 0, 0, false, false},
        {"a quantum of the tone's stream alone", {}, {{at, quantum}}, {}, 0, 0, false, false},
        {"a quantum skipped", {}, {}, {{at, quantum}}, 0, 0, false, false},
        {"a quantum of the mix and a skip soon after",
         {{at, quantum}},
         {},
         {{at + 240, quantum}},
         0,
         0,
         false,
         false},
        {"three quanta of the mix within 30 ms",
         {{at - 244, quantum}, {at, quantum}, {at + 244, quantum}},
         {},
         {},
         0,
         0,
         false,
         false},
        {"three quanta at once", {{at, 3 * quantum}}, {}, {}, 0, 0, false, false},
        {"a block played at 0.4 of the level", {}, {}, {}, at - 300, at - 300 + block, true, false},
        {"a block at 0.4 of the level with a quantum of the mix lost in it",
         {{at, quantum}},
         {},
         {},
         at - 300,
         at - 300 + block,
         true,
         false},
        {"a gap of 25 ms", {{at, 551}}, {}, {}, 0, 0, false, true},
        {"a quantum of the mix every 50 ms through the run", {}, {}, {}, 0, 0, false, false, 1102},
    };
    const size_t frames = 4 * 22050;
    for (const JudgedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Lapse> holes = c.holes;
        for (size_t k = c.every; c.every > 0 && k + quantum < frames; k += c.every)
            holes.push_back({k, quantum});
        std::vector<Lapse> toneHoles = holes;
        toneHoles.insert(toneHoles.end(), c.toneHoles.begin(), c.toneHoles.end());
        std::vector<double> tone =
            heardStream(kToneHz, kPeak, frames, toneHoles, c.toneSkips, c.lowFrom, c.lowTo);
        std::vector<double> reference = heardStream(kReferenceHz, kReferencePeak, frames, holes, {}, 0, 0);
        Stereo heard;
        heard.rate = 22050;
        for (size_t k = 0; k < frames; k++)
            heard.left.push_back(tone[k] + reference[k]);
        heard.right = heard.left;
        ToneJudgement judged = judgeTone(heard, {0, frames});
        EXPECT_NEAR(judged.median, kPeak, kPeak * 0.05);
        EXPECT_NEAR(judged.pathMedian, kReferencePeak, kReferencePeak * 0.1);
        EXPECT_NEAR(loudestOf(heard, 0, frames, kToneHz), kPeak, kPeak * 0.05);
        EXPECT_EQ(!judged.dips.empty(), c.dips) << (judged.dips.empty() ? "no dip" : judged.dips[0]);
        EXPECT_EQ(judged.longestQuiet > kWindow, c.gap) << judged.longestQuiet << " quiet frames";
        // Each lapse is one that a measure across the window takes for a dip: the judge is not simply looser.
        if (!holes.empty() || !c.toneHoles.empty() || !c.toneSkips.empty()) {
            std::vector<double> across = windowLevels(heard.left, 4410, frames - 4410, kToneHz, kWindow);
            EXPECT_LT(*std::min_element(across.begin(), across.end()), kPeak / 2);
        }
    }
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
    SCOPED_TRACE("stretches of sound" + describeStretches(soundStretches(heard, 0.05, 2205), 22050));
    ASSERT_GT(span.to - span.from, 3u * 22050) << "the tone did not play for the whole run";
    ToneJudgement judged = judgeTone(heard, span);
    EXPECT_LE(judged.longestQuiet, kWindow) << "a gap of more than 20 ms";
    EXPECT_GT(judged.median, kPeak * 0.8);
    EXPECT_GT(judged.pathMedian, kReferencePeak * 0.8)
        << "the reference stream was not heard through the run";
    for (const std::string& dip : judged.dips)
        ADD_FAILURE() << dip;
    printf("%zu windows of the tone below half its level where the reference stream dipped as well\n",
           judged.excused);
    printf("%zu holes of the path in the tone's windows, the tone measured on either side of them\n",
           judged.holes);
    EXPECT_GT(loudestOf(heard, span.from, span.to, kWavHz), kPeak * 0.7) << "the WAV is not heard";
    EXPECT_GT(loudestOf(heard, span.from, span.to, kMp3Hz), kPeak * 0.7) << "the MP3 is not heard";
    printf("the tone's longest quiet run %.1f ms, its lowest 20 ms window %.0f%% of its median\n",
           judged.longestQuiet / 22.05, 100 * judged.lowest / judged.median);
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
