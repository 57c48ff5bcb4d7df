// The server on a desktop without "/dev/dsp": it starts itself anew under the desktop's OSS emulation, heard
// through a private pulseaudio daemon whose null sink plays in real time (its monitor recorded), through
// ALSA's emulation into a file paced by that sink, and not at all when told to use the device file only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "desktop_sound.h"
#include "sound_client.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

const char* const kPulsedsp = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";
const char* const kAoss = "/usr/lib/x86_64-linux-gnu/libaoss.so";
const char* const kAlsaPulsePlugin = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so";
const std::string kOpenProblem =
    "Zuvelon::SoundEngine::open /dev/dsp problem (is something else using it?)\n";
// What the library tells of the server's lines where nothing opened: its reason in place of the server's
// question where there is no device file at all.
std::string libraryDetail(const std::string& serverLines) {
    const std::string question = " (is something else using it?)";
    std::string detail = serverLines.substr(0, serverLines.size() - 1);
    size_t at = detail.find(kOpenProblem.substr(0, kOpenProblem.size() - 1));
    if (at != std::string::npos && access("/dev/dsp", F_OK) != 0)
        detail.replace(detail.find(question, at), question.size(), ": there is no /dev/dsp on this machine");
    return detail;
}
const std::string kThroughPulse =
    "SoundServer: /dev/dsp is played through the OSS emulation libpulsedsp.so (ZUVELON_SOUND_OUTPUT=pulse)\n";
const std::string kThroughAlsa =
    "SoundServer: /dev/dsp is played through the OSS emulation libaoss.so (ZUVELON_SOUND_OUTPUT=alsa)\n";

// The tone every case plays: three steps of 0.5 s.
const std::vector<std::pair<double, double>> kSteps = {{300, 0.5}, {500, 0.5}, {700, 0.5}};
constexpr double kPeak = 0.5;

bool alsaListsCard() {
    std::string cards = readFile("/proc/asound/cards");
    for (size_t at = 0; at < cards.size(); at = cards.find('\n', at) + 1) {
        size_t p = cards.find_first_not_of(' ', at);
        if (p != std::string::npos && cards[p] >= '0' && cards[p] <= '9')
            return true;
        if (cards.find('\n', at) == std::string::npos)
            break;
    }
    return false;
}

// What the sound server did to the harness's own sound in a recording: the check tone's length, level and
// longest quiet run, the reference stream under the server's tone over each step's window, and the longest
// run of 20 ms windows in which it fell below half its level. broke: empty when it delivered both whole,
// else how it broke them up.
struct PathMeasure {
    std::string broke;
    double checkSeconds = kCheckSeconds, checkLevel = 0;
    size_t checkQuiet = 0, longestDip = 0;  // frames
};

PathMeasure measurePath(const Stereo& heard) {
    PathMeasure m;
    std::vector<Stretch> stretches = soundStretches(heard, 0.05, 2205);
    if (stretches.empty()) {
        m.broke = "no check tone";
        return m;
    }
    const Stretch& check = stretches[0];
    m.checkSeconds = (check.last - check.first + 1) / 22050.0;
    m.checkLevel = toneLevel(heard.left, check.first, check.last, kCheckHz, 22050);
    m.checkQuiet = longestQuiet(heard, check.first, check.last + 1, 0.02);
    if (std::abs(m.checkSeconds - kCheckSeconds) > 0.05 || m.checkLevel <= 0.3)
        m.broke = "the check tone lasted " + std::to_string(m.checkSeconds) + " s at " +
                  std::to_string(m.checkLevel);
    // Nothing of the server's tone is nothing to excuse.
    if (stretches.size() < 2)
        return m;
    std::vector<double> path;
    for (size_t at = stretches[1].first; at + 441 <= stretches.back().last + 1; at += 441)
        path.push_back(toneLevel(heard.left, at, at + 441, kReferenceHz, 22050));
    std::vector<double> sorted = path;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
    size_t run = 0;
    for (double level : path) {
        run = level < median / 2 ? run + 1 : 0;
        m.longestDip = std::max(m.longestDip, run * 441);
    }
    // The reference measured as the steps are, over each step's window whole: a dropout of a few frames
    // that shifts its phase lowers that level as it lowers a step's.
    const Stretch& tone = stretches[1];
    double steady = kReferencePeak;
    for (size_t k = 0; k < kSteps.size(); k++)
        steady = std::min(steady, toneLevel(heard.left, tone.first + k * 11025 + 1100,
                                            tone.first + (k + 1) * 11025 - 1100, kReferenceHz, 22050));
    if (steady < kReferencePeak * 0.8)
        m.broke += (m.broke.empty() ? "" : "; ") + std::string("the reference stream over a step at ") +
                   std::to_string(steady);
    if (median < kReferencePeak * 0.8)
        m.broke +=
            (m.broke.empty() ? "" : "; ") + std::string("the reference stream at ") + std::to_string(median);
    else if (m.longestDip > 0)
        m.broke += (m.broke.empty() ? "" : "; ") + std::string("the reference stream down to ") +
                   std::to_string(sorted[0]) + " for " + std::to_string(m.longestDip / 22.05) + " ms";
    return m;
}

// Frames in [from, to) that lie in quiet runs of 10 frames up to longest: the steps' tones never stay under
// the level that long, so each is a piece the path left out or held back.
size_t shortQuietFrames(const Stereo& heard, size_t from, size_t to, double level, size_t longest) {
    size_t total = 0, run = 0;
    for (size_t i = from; i <= to; i++) {
        bool quiet = i < to && i < heard.left.size() && std::abs(heard.left[i]) <= level &&
                     std::abs(heard.right[i]) <= level;
        if (quiet) {
            run++;
            continue;
        }
        if (run >= 10 && run <= longest)
            total += run;
        run = 0;
    }
    return total;
}

// The three-step tone, whole: one stretch after the check tone, of its length, without a gap, each step at
// its frequency on both channels. stretches: of the recording with the check tone first when checkFirst.
// With path, from a run in which the sound server broke up the harness's own sound: the check tone is what
// measures that, and the tone may lose as much as the check tone lost (its level lowered as far, its length
// as far off for five times the length, a gap as long). Only the check tone loosens the length and the gap:
// it plays before the server starts, while the reference stream is seen to break up when the server's own
// stream stops. A step's level may also lose what the reference lost within that step's own windows.
void expectStepsHeard(const Stereo& heard, bool checkFirst, const std::string& what,
                      const PathMeasure* path = nullptr) {
    std::vector<Stretch> stretches = soundStretches(heard, 0.05, 2205);
    SCOPED_TRACE(what + ": stretches of sound" + describeStretches(stretches, 22050) + " in " +
                 std::to_string(heard.left.size() / 22050.0) + " s recorded");
    bool broken = path != nullptr && !path->broke.empty();
    double levelShare = 1, lengthSlack = 0.05;
    size_t gap = 441;
    if (broken) {
        // A whole check tone measures about its peak, 0.5.
        levelShare = std::min(1.0, path->checkLevel / 0.45);
        lengthSlack += 5 * std::abs(path->checkSeconds - kCheckSeconds);
        gap += path->checkQuiet;
    }
    size_t tone = 0;
    if (checkFirst) {
        ASSERT_FALSE(stretches.empty()) << "the recorder did not even hold the check tone";
        const std::vector<double>& left = heard.left;
        const Stretch& check = stretches[0];
        if (!broken) {
            ASSERT_NEAR((check.last - check.first + 1) / 22050.0, kCheckSeconds, 0.05) << "the check tone";
            ASSERT_GT(toneLevel(left, check.first, check.last, kCheckHz, 22050), 0.3) << "the check tone";
        }
        tone = 1;
    }
    ASSERT_EQ(stretches.size(), tone + 1) << "the tone is missing or in pieces";
    const Stretch& s = stretches[tone];
    // A path that broke up the harness's sound also broke the tone now and then: each quiet run it left in
    // the tone (shorter than a gap, which is bounded below) either held the tone back or stood for lost
    // frames, so the length may be off by as much as they add up to.
    size_t broke = broken ? shortQuietFrames(heard, s.first, s.last + 1, 0.02, gap) : 0;
    EXPECT_NEAR((s.last - s.first + 1) / 22050.0, 1.5, lengthSlack + broke / 22050.0)
        << broke << " frames of short quiet runs";
    EXPECT_LE(longestQuiet(heard, s.first, s.last + 1, 0.02), gap)
        << "a gap of more than " << gap / 22.05 << " ms";
    for (int channel = 0; channel < 2; channel++) {
        const std::vector<double>& x = channel == 0 ? heard.left : heard.right;
        for (size_t k = 0; k < kSteps.size(); k++) {
            size_t from = s.first + k * 11025 + 1100, to = s.first + (k + 1) * 11025 - 1100;
            // The step's own frequency as it is held over 20 ms windows (six whole periods of the lowest
            // step): a daemon that misses one of its cycles drops about 5 ms of a stream, which shifts the
            // tone's phase and so lowers a measure over the whole step, and a listener hears a click there,
            // not a quieter step; a gap is bounded above, a quieter step still measures low.
            // Where the path broke up the harness's sound, the step may lose as much as the reference stream
            // under it lost in the same windows.
            double share = levelShare;
            if (broken)
                share = std::min(
                    share, heldToneLevel(heard.left, from, to, kReferenceHz, 22050, 441) / kReferencePeak);
            EXPECT_GT(heldToneLevel(x, from, to, kSteps[k].first, 22050, 441), kPeak * 0.8 * share)
                << "step " << k << " channel " << channel << (broken ? " (bound lowered by the path)" : "");
            for (size_t other = 0; other < kSteps.size(); other++) {
                if (other == k)
                    continue;
                EXPECT_LT(toneLevel(x, from, to, kSteps[other].first, 22050), kPeak * 0.1)
                    << "step " << k << " channel " << channel << " holds " << kSteps[other].first << " Hz";
            }
        }
    }
}

class DesktopOutput : public ::testing::Test {
   protected:
    static PulseDaemon* daemon;
    static std::string why;
    TempDir dir;
    std::string tone = dir.file("steps.wav");

    static void SetUpTestSuite() {
        // What the desktop session holds is the daemon's; a sound server named by hand is not.
        unsetenv("PULSE_SERVER");
        unsetenv("LD_PRELOAD");
        unsetenv("ZUVELON_SOUND_OUTPUT");
        unsetenv("ZUVELON_SOUND_EMULATION");
        daemon = new PulseDaemon;
        if (!daemon->start(&why)) {
            delete daemon;
            daemon = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override {
        if (access("/dev/dsp", F_OK) == 0)
            GTEST_SKIP() << "this machine has a /dev/dsp, which the server plays on";
        if (access(kPulsedsp, R_OK) != 0)
            GTEST_SKIP() << kPulsedsp << " is not installed (package libpulsedsp)";
        if (daemon == nullptr)
            GTEST_SKIP() << "no pulseaudio daemon could be started: " << why;
        ASSERT_TRUE(writeSteps(tone, kSteps, kPeak));
    }
};

PulseDaemon* DesktopOutput::daemon = nullptr;
std::string DesktopOutput::why;

// One run through daemon: the recorder with its check tone, the reference stream, and play (the server's
// tone, with its own checks).
void recordPlayed(const PulseDaemon& daemon, const std::function<void()>& play, Stereo* heard) {
    MonitorRecorder recorder(daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    ReferenceTone reference(daemon);
    ASSERT_TRUE(reference.start(30, &problem)) << problem;
    play();
    reference.stop();
    *heard = recorder.stop();
}

// The tone played by play, heard through the daemon with the reference stream under it. A run in which the
// sound server broke up the harness's own sound is played again (up to kAttempts runs); the last is judged
// against what the path did to the harness's sound.
constexpr int kAttempts = 4;
void expectHeard(const PulseDaemon& daemon, const std::string& what, const std::function<void()>& play) {
    for (int attempt = 1;; attempt++) {
        Stereo heard;
        recordPlayed(daemon, play, &heard);
        if (::testing::Test::HasFatalFailure())
            return;
        PathMeasure path = measurePath(heard);
        if (path.broke.empty() || attempt == kAttempts) {
            expectStepsHeard(heard, true,
                             what + (path.broke.empty() ? "" : " (the path broke up: " + path.broke + ")"),
                             &path);
            return;
        }
        printf("%s: the sound server broke up the harness's own sound (%s); played again\n", what.c_str(),
               path.broke.c_str());
    }
}

// The tone played by a client that starts the server as a browser does, through the daemon's emulation.
void expectBrowserHeard(const PulseDaemon& daemon, const std::string& tone, const std::string& what) {
    expectHeard(daemon, what, [&] {
        BrowserClient browser;
        ASSERT_TRUE(browser.start(daemon.env)) << browser.client.error << "\n"
                                               << readFile(browser.outputPath);
        // Started anew in the same process: the pid the client knows, argument 0 unchanged, the emulation
        // loaded.
        EXPECT_EQ(browser.procFile("cmdline"),
                  "INIT " + std::to_string(browser.client.key) + std::string(1, '\0'));
        EXPECT_NE(browser.procFile("maps").find("libpulsedsp.so"), std::string::npos);
        EXPECT_EQ(browser.soundOutput(),
                  std::make_pair(int(SOUND_OUTPUT_EMULATION), std::string("libpulsedsp.so")));
        browser.play(tone, 2.0);
        EXPECT_EQ(browser.quit(), 0);
        EXPECT_EQ(readFile(browser.outputPath), kThroughPulse);
    });
}

TEST_F(DesktopOutput, BrowserStartedServerIsHeardThroughTheSoundServer) {
    expectBrowserHeard(*daemon, tone, "through pulseaudio");
}

// The same through pipewire, which serves the emulation through pipewire-pulse.
TEST_F(DesktopOutput, BrowserStartedServerIsHeardThroughPipewire) {
    PulseDaemon pipewire;
    std::string problem;
    if (!pipewire.start(&problem, SoundServerKind::pipewire))
        GTEST_SKIP() << "pipewire with pipewire-pulse cannot run here: " << problem;
    expectBrowserHeard(pipewire, tone, "through pipewire");
}

// An unknown choice is said once, before the server starts anew, and the output is chosen as with auto.
TEST_F(DesktopOutput, UnknownChoiceIsSaidOnceAndCountsAsAuto) {
    BrowserClient browser;
    std::vector<std::string> env = daemon->env;
    env.push_back("ZUVELON_SOUND_OUTPUT=loud");
    ASSERT_TRUE(browser.start(env)) << browser.client.error << "\n" << readFile(browser.outputPath);
    EXPECT_NE(browser.procFile("maps").find("libpulsedsp.so"), std::string::npos);
    EXPECT_EQ(browser.quit(), 0);
    EXPECT_EQ(
        readFile(browser.outputPath),
        "SoundServer: ZUVELON_SOUND_OUTPUT=loud is none of auto, dsp, pulse, alsa; the output is chosen as "
        "with auto\n" +
            kThroughPulse);
}

// Whether the player preloads the emulation itself or leaves it to the server, the tone is heard.
TEST_F(DesktopOutput, PlayedBySoundPlayIsHeard) {
    expectHeard(*daemon, "played by sound_play", [&] {
        ProgramResult r = runProgram(SOUND_PLAY_PATH, {SOUND_PLAY_PATH, "--exact", "--quiet", tone},
                                     withSanitizer(daemon->env), 60000);
        EXPECT_EQ(r.status, 0) << r.output;
    });
}

// A browser run on one machine and heard on another: the sound server is reached over TCP only (no socket in
// the runtime folder), pulseaudio's module serving loopback to anyone.
TEST_F(DesktopOutput, HeardThroughASoundServerOverTcp) {
    PulseDaemon remote;
    remote.tcpPort = freeLocalPort();
    std::string problem;
    ASSERT_NE(remote.tcpPort, 0);
    if (!remote.start(&problem))
        GTEST_SKIP() << "pulseaudio with a TCP module cannot run here: " << problem;
    std::string empty = dir.file("empty-run");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    std::vector<std::string> env = remote.env;
    env.insert(env.end(),
               {"XDG_RUNTIME_DIR=" + empty, "PULSE_SERVER=tcp:127.0.0.1:" + std::to_string(remote.tcpPort)});
    expectHeard(remote, "over TCP", [&] {
        BrowserClient browser;
        ASSERT_TRUE(browser.start(env)) << browser.client.error << "\n" << readFile(browser.outputPath);
        EXPECT_NE(browser.procFile("maps").find("libpulsedsp.so"), std::string::npos);
        browser.play(tone, 2.0);
        EXPECT_EQ(browser.quit(), 0);
        EXPECT_EQ(readFile(browser.outputPath), kThroughPulse);
    });
}

// ALSA's emulation, chosen by the variable, into a default PCM that writes a file; the file plugin hands
// every period on to the daemon's null sink, whose clock paces it in real time.
TEST_F(DesktopOutput, ChosenAlsaIsHeardAndWritten) {
    if (access(kAoss, R_OK) != 0)
        GTEST_SKIP() << kAoss << " is not installed (package alsa-oss)";
    if (access(kAlsaPulsePlugin, R_OK) != 0)
        GTEST_SKIP() << kAlsaPulsePlugin << " is not installed (package libasound2-plugins)";
    std::string written = dir.file("alsa.raw"), config = dir.file("asound.conf");
    writeFile(config, "pcm.!default {\n  type file\n  file \"" + written +
                          "\"\n  format \"raw\"\n  slave.pcm { type pulse server \"unix:" + daemon->socket +
                          "\" device \"desk\" }\n}\n");
    std::vector<std::string> env = daemon->env;
    env.insert(env.end(), {"ZUVELON_SOUND_OUTPUT=alsa", "ALSA_CONFIG_PATH=" + config});
    expectHeard(*daemon, "through ALSA, heard", [&] {
        BrowserClient browser;
        ASSERT_TRUE(browser.start(env)) << browser.client.error << "\n" << readFile(browser.outputPath);
        EXPECT_NE(browser.procFile("maps").find("libaoss.so"), std::string::npos);
        EXPECT_EQ(browser.soundOutput(),
                  std::make_pair(int(SOUND_OUTPUT_EMULATION), std::string("libaoss.so")));
        browser.play(tone, 2.0);
        EXPECT_EQ(browser.quit(), 0);
        EXPECT_EQ(readFile(browser.outputPath), kThroughAlsa);
    });
    // The file of the last run: what the plugin wrote before the daemon played it.
    expectStepsHeard(stereoOfBytes(readFile(written), 22050), false, "through ALSA, the file");
}

TEST_F(DesktopOutput, DeviceFileOnlyIsNotHeardAndSaysSo) {
    MonitorRecorder recorder(*daemon);
    std::string problem;
    ASSERT_TRUE(recorder.start(&problem)) << problem;
    BrowserClient browser;
    std::vector<std::string> env = daemon->env;
    env.push_back("ZUVELON_SOUND_OUTPUT=dsp");
    ASSERT_TRUE(browser.start(env)) << browser.client.error << "\n" << readFile(browser.outputPath);
    EXPECT_EQ(browser.procFile("maps").find("libpulsedsp.so"), std::string::npos);
    browser.play(tone, 2.0);
    EXPECT_EQ(browser.quit(), 0);
    EXPECT_EQ(readFile(browser.outputPath), kOpenProblem);
    std::vector<Stretch> stretches = soundStretches(recorder.stop(), 0.05, 2205);
    EXPECT_EQ(stretches.size(), 1u) << "the check tone and nothing else:"
                                    << describeStretches(stretches, 22050);
}

// Without a device and without a sound server that answers, the output is the open-failure line, the server
// running silently; when a sound server was named or an emulation chosen, a line after it says why it does
// not play.
TEST(DesktopNone, NothingToServeIsSaidAndRunsSilently) {
    if (access("/dev/dsp", F_OK) == 0)
        GTEST_SKIP() << "this machine has a /dev/dsp";
    if (alsaListsCard() && access(kAoss, R_OK) == 0)
        GTEST_SKIP() << "ALSA lists a sound card here, which the server would play on";
    TempDir dir;
    mkdir(dir.file("run").c_str(), 0700);
    writeFile(dir.file("plain"), "");
    std::string tone = dir.file("steps.wav");
    ASSERT_TRUE(writeSteps(tone, kSteps, kPeak));
    struct NoneCase {
        std::vector<std::string> env;
        std::string output;
    };
    const std::string run = "XDG_RUNTIME_DIR=" + dir.file("run");
    // A sound server named by hand that does not answer is said, with why.
    const std::string notUsed =
        "SoundServer: the OSS emulation libpulsedsp.so is not used: no sound server answers: ";
    const NoneCase cases[] = {
        {{run}, kOpenProblem},
        {{run, "ZUVELON_SOUND_OUTPUT=auto"}, kOpenProblem},
        {{run, "PULSE_SERVER=unix:" + dir.file("run/none")},
         notUsed + "unix:" + dir.file("run/none") + ": No such file or directory\n" + kOpenProblem},
        {{run, "PULSE_SERVER={someone} " + dir.file("plain") + " unix:" + dir.file("none")},
         notUsed + dir.file("plain") + ": Connection refused; unix:" + dir.file("none") +
             ": No such file or directory\n" + kOpenProblem},
        {{"XDG_RUNTIME_DIR=", "HOME=" + dir.path}, kOpenProblem},
        {{run, "ZUVELON_SOUND_OUTPUT=dsp"}, kOpenProblem},
        {{run, "ZUVELON_SOUND_OUTPUT=pulse", "PULSE_SERVER=unix:" + dir.file("none")},
         "SoundServer: the OSS emulation libpulsedsp.so could not open /dev/dsp: Connection refused\n" +
             kOpenProblem},
        {{run, "ZUVELON_SOUND_OUTPUT=loud"},
         "SoundServer: ZUVELON_SOUND_OUTPUT=loud is none of auto, dsp, pulse, alsa; the output is chosen as "
         "with auto\n" +
             kOpenProblem},
    };
    unsetenv("PULSE_SERVER");
    unsetenv("LD_PRELOAD");
    unsetenv("ZUVELON_SOUND_OUTPUT");
    unsetenv("ZUVELON_SOUND_EMULATION");
    for (const auto& c : cases) {
        std::string settings;
        for (const auto& e : c.env)
            settings += e + " ";
        BrowserClient browser;
        ASSERT_TRUE(browser.start(c.env)) << settings << browser.client.error;
        // Nothing plays, and the library says so with the server's lines.
        EXPECT_EQ(browser.soundOutput(), std::make_pair(int(SOUND_OUTPUT_NOWHERE), libraryDetail(c.output)))
            << settings;
        browser.play(tone, 0.1);
        EXPECT_EQ(browser.quit(), 0) << settings;
        EXPECT_EQ(readFile(browser.outputPath), c.output) << settings;
    }
}

// A sound server that answers the first request of each connection and then nothing, as one that stops
// between the server's look for it and the emulation's open: in a child of its own, on a local socket.
struct FirstAnswerOnly {
    SilentListener listener;
    pid_t pid = -1;
    bool start(const std::string& path) {
        if (!listener.listenLocal(path))
            return false;
        pid = fork();
        if (pid != 0)
            return pid > 0;
        for (;;) {
            int connection = accept(listener.fd, nullptr, nullptr);
            unsigned char request[4096];
            // The descriptor (five big-endian words, the payload's length first), then the payload: a command
            // and its tag, each a tagged 32-bit word. The answer: a reply with that tag and a version.
            if (connection < 0 || read(connection, request, 20) != 20)
                continue;
            size_t length = (size_t(request[0]) << 24) | (request[1] << 16) | (request[2] << 8) | request[3];
            if (length < 10 || length > sizeof request - 20 ||
                read(connection, request + 20, length) != static_cast<ssize_t>(length))
                continue;
            unsigned char reply[35] = {0, 0, 0, 15, 0xff, 0xff, 0xff, 0xff};
            unsigned char payload[15] = {'L',         0,           0,   0, 2, 'L', request[26], request[27],
                                         request[28], request[29], 'L', 0, 0, 0,   32};
            memcpy(reply + 20, payload, sizeof payload);
            if (write(connection, reply, sizeof reply) != sizeof reply)
                _exit(1);
        }
    }
    ~FirstAnswerOnly() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Skips where the server would find an output of its own: a device file, or an ALSA card it would play on;
// also where the pulseaudio emulation is not installed.
#define SKIP_UNLESS_NOTHING_ELSE_PLAYS()                                                    \
    do {                                                                                    \
        if (access("/dev/dsp", F_OK) == 0)                                                  \
            GTEST_SKIP() << "this machine has a /dev/dsp";                                  \
        if (access(kPulsedsp, R_OK) != 0)                                                   \
            GTEST_SKIP() << kPulsedsp << " is not installed (package libpulsedsp)";         \
        if (alsaListsCard() && access(kAoss, R_OK) == 0)                                    \
            GTEST_SKIP() << "ALSA lists a sound card here, which the server would play on"; \
    } while (0)

// Sound servers that take the connection and never answer (a stopped pulseaudio, a socket nobody serves), and
// one that is not there: the server says "OK" within a few seconds, not after the emulation's half minute,
// and runs silently as when nothing serves, with a line that names the emulation and why. Chosen by the
// variable, the emulation's own open is bounded likewise: the program starts anew without it.
TEST(DesktopSilent, SoundServerThatDoesNotAnswerIsGivenUpWithinABound) {
    SKIP_UNLESS_NOTHING_ELSE_PLAYS();
    unsetenv("PULSE_SERVER");
    unsetenv("LD_PRELOAD");
    unsetenv("ZUVELON_SOUND_OUTPUT");
    unsetenv("ZUVELON_SOUND_EMULATION");
    TempDir dir;
    std::string tone = dir.file("steps.wav");
    ASSERT_TRUE(writeSteps(tone, kSteps, kPeak));
    SilentListener local, tcp;
    ASSERT_TRUE(local.listenLocal(dir.file("silent")));
    ASSERT_TRUE(tcp.listenTcp());
    std::string deadTcp = "tcp:127.0.0.1:" + std::to_string(freeLocalPort());
    std::string silentTcp = "tcp:127.0.0.1:" + std::to_string(tcp.port);
    const std::string notUsed =
        "SoundServer: the OSS emulation libpulsedsp.so is not used: no sound server answers: ";
    const std::string noAnswer = ": it accepted the connection and did not answer within 1.0 s\n";
    mkdir(dir.file("run").c_str(), 0700);
    const std::string run = "XDG_RUNTIME_DIR=" + dir.file("run");

    PulseDaemon stopped;
    std::string why;
    bool daemonStopped = stopped.start(&why) && kill(stopped.programs[0]->pid, SIGSTOP) == 0;

    struct SilentCase {
        const char* what;
        std::vector<std::string> env;
        std::string output;
    };
    std::vector<SilentCase> cases = {
        {"a socket that nobody serves",
         {run, "PULSE_SERVER=unix:" + dir.file("silent")},
         notUsed + "unix:" + dir.file("silent") + noAnswer + kOpenProblem},
        {"a TCP port that nobody serves",
         {run, "PULSE_SERVER=" + silentTcp},
         notUsed + silentTcp + noAnswer + kOpenProblem},
        {"a TCP address where nothing listens",
         {run, "PULSE_SERVER=" + deadTcp},
         notUsed + deadTcp + ": Connection refused\n" + kOpenProblem},
        {"the emulation chosen, its sound server silent",
         {run, "ZUVELON_SOUND_OUTPUT=pulse", "PULSE_SERVER=unix:" + dir.file("silent")},
         "SoundServer: the OSS emulation libpulsedsp.so did not open /dev/dsp within 2.0 s (its sound server "
         "does "
         "not answer); started anew without it\n" +
             kOpenProblem},
    };
    FirstAnswerOnly oneAnswer;
    ASSERT_TRUE(oneAnswer.start(dir.file("one-answer")));
    cases.push_back(
        {"a sound server that answers the first request only",
         {run, "PULSE_SERVER=unix:" + dir.file("one-answer")},
         "SoundServer: the OSS emulation libpulsedsp.so did not open /dev/dsp within 2.0 s (its sound "
         "server does not answer); started anew without it\n" +
             kOpenProblem});
    if (daemonStopped)
        cases.push_back(
            {"a stopped pulseaudio", stopped.env, notUsed + stopped.socket + noAnswer + kOpenProblem});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrowserClient browser;
        // The emulation's own wait on a silent sound server lasts half a minute.
        ASSERT_TRUE(browser.start(c.env, 10000)) << browser.client.error << "\n"
                                                 << readFile(browser.outputPath);
        // The pid the client knows, argument 0 unchanged also after a start anew (under memcheck the
        // wrapper's words come first).
        std::string word = "INIT " + std::to_string(browser.client.key) + std::string(1, '\0');
        std::string cmdline = browser.procFile("cmdline");
        EXPECT_TRUE(cmdline.size() >= word.size() &&
                    cmdline.compare(cmdline.size() - word.size(), word.size(), word) == 0)
            << cmdline;
        EXPECT_EQ(browser.procFile("maps").find("libpulsedsp.so"), std::string::npos);
        // Nothing plays, and the library says so with the server's lines.
        EXPECT_EQ(browser.soundOutput(), std::make_pair(int(SOUND_OUTPUT_NOWHERE), libraryDetail(c.output)));
        browser.play(tone, 0.1);
        EXPECT_EQ(browser.quit(), 0);
        EXPECT_EQ(readFile(browser.outputPath), c.output);
    }
    if (daemonStopped)
        kill(stopped.programs[0]->pid, SIGCONT);
    else
        GTEST_SKIP() << "the case of a stopped pulseaudio was left out: " << why;
}

// The player, too, finds that nothing plays and captures, instead of waiting for the server.
TEST(DesktopSilent, PlayerCapturesWhenTheSoundServerDoesNotAnswer) {
    SKIP_UNLESS_NOTHING_ELSE_PLAYS();
    TempDir dir;
    std::string tone = dir.file("steps.wav");
    ASSERT_TRUE(writeSteps(tone, kSteps, kPeak));
    SilentListener local;
    ASSERT_TRUE(local.listenLocal(dir.file("silent")));
    // Left to choose, the player captures into sound_play.wav in its working folder.
    ProgramResult r = runProgram(
        "/bin/sh",
        {"sh", "-c", "cd \"$1\" && exec \"$0\" --exact --quiet \"$2\"", SOUND_PLAY_PATH, dir.path, tone},
        withSanitizer({"LD_PRELOAD", "ZUVELON_SOUND_OUTPUT", "ZUVELON_SOUND_EMULATION",
                       "XDG_RUNTIME_DIR=" + dir.path, "PULSE_SERVER=unix:" + dir.file("silent")}),
        60000);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("capturing what would be played"), std::string::npos) << r.output;
    EXPECT_GT(readFile(dir.file("sound_play.wav")).size(), 44u + 22050 * 4) << r.output;
}

}  // namespace
