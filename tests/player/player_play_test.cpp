// sound_play end to end: the real player starts the real server on the device stand-in, and the capture
// shows what was played.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "midi_writer.h"
#include "player_run.h"
#include "sound_protocol.h"
#include "test_support.h"

namespace {

const std::vector<std::string> monoCd = {"-r", "44100", "-c", "1", "-b", "16"};

// A tone file: seconds of a sine at hz with peak level (0..1).
std::string makeTone(const TempDir& dir, const std::string& name, double seconds, int hz, double level) {
    std::string path = dir.file(name);
    char gain[32];
    snprintf(gain, sizeof gain, "%.3f", 20 * std::log10(level));
    EXPECT_TRUE(
        soxMake(path, monoCd, {"synth", std::to_string(seconds), "sine", std::to_string(hz), "gain", gain}));
    return path;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PlayerPlay, FilePlaysIntoCaptureOfExpectedLengthAndLevel) {
    TempDir dir;
    // The blank and the byte 0xC3 would cut the name in the server; the player links such a file.
    std::string tone = makeTone(dir, "t\xc3\xb6n e.wav", 1.0, 1000, 0.25);
    std::string capture = dir.file("out.wav");
    PlayerResult r = runPlayer({"--capture", capture, tone}, playerEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: capture (")) << r.output;
    EXPECT_TRUE(contains(r.output, capture)) << r.output;
    EXPECT_FALSE(contains(r.output, "\r")) << "no progress line when not on a terminal";

    Stereo s = loadCapture(capture);
    ASSERT_EQ(s.rate, 22050);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last);
    double seconds = (last - first + 1) / 22050.0;
    EXPECT_NEAR(seconds, 1.0, 0.01);
    // The whole capture: three blocks of silence that let every slot start at its level, the sound, and the
    // silence that pushed the last blocks out of the device (three blocks and a quarter second to spare).
    EXPECT_NEAR(static_cast<double>(first), 3 * 1024, 4);
    EXPECT_LE(s.left.size() / 22050.0, 1.75);
    // Amplitude 0.98 at balance 0.5 is unity gain: the file's own level in both channels.
    double expected = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(rms(s.left, first, last), expected, expected * 0.03);
    EXPECT_NEAR(rms(s.right, first, last), expected, expected * 0.03);
    EXPECT_NEAR(zeroCrossingHz(s.left, first, last, 22050), 1000, 10);
    EXPECT_LE(longestQuiet(s, first, last, 0.02), 3u) << "a gap inside the sound";
}

// The player's default, the live way: the file at the device's own rate, its whole length at its own level.
TEST(PlayerPlay, FilePlaysLiveAtTheDevicesRate) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 1.0, 1000, 0.25);
    std::string capture = dir.file("out.wav");
    PlayerResult r = runPlayerLive({"--capture", capture, tone}, playerEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    Stereo s = loadCapture(capture);
    ASSERT_GT(s.rate, 0);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last);
    EXPECT_NEAR((last - first + 1) / static_cast<double>(s.rate), 1.0, 0.01);
    double expected = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(rms(s.left, first, last), expected, expected * 0.03);
    EXPECT_NEAR(rms(s.right, first, last), expected, expected * 0.03);
    EXPECT_NEAR(zeroCrossingHz(s.left, first, last, s.rate), 1000, 10);
    // The first block glides up from silence (a few milliseconds): the gaps are looked for after it.
    size_t glide = static_cast<size_t>(s.rate / 100);
    EXPECT_LE(longestQuiet(s, first + glide, last, 0.02), static_cast<size_t>(s.rate / 7350))
        << "a gap inside the sound";
}

// The capture's line tells the rate and length of the file written, in either way: the live way's device
// takes its own rate (what the server asks, or the one rate a card plays), the exact way's 22050 Hz.
TEST(PlayerPlay, CaptureLineTellsTheRateAndLengthOfTheFileWritten) {
    struct Case {
        const char* what;
        bool live;
        std::vector<std::string> env;
        int rate;
    } cases[] = {
        {"the exact way", false, {}, 22050},
        {"the live way at the rate it asks", true, {}, SOUND_LIVE_ASKED_RATE},
        {"the live way on a card of one rate", true, {"DSP_STANDIN_RATE=44100"}, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string tone = makeTone(dir, "tone.wav", 1.0, 1000, 0.25);
        std::string capture = dir.file("out.wav");
        std::vector<std::string> args = {"--capture", capture, tone};
        PlayerResult r = c.live ? runPlayerLive(args, playerEnv(c.env)) : runPlayer(args, playerEnv(c.env));
        ASSERT_EQ(r.status, 0) << r.output;
        size_t at = r.output.find("sound_play: capture (");
        ASSERT_NE(at, std::string::npos) << r.output;
        double seconds = -1;
        int rate = 0;
        char kind[32] = "";
        ASSERT_EQ(sscanf(r.output.c_str() + at, "sound_play: capture (%lf s, %d Hz %31[^)]):", &seconds,
                         &rate, kind),
                  3)
            << r.output;
        EXPECT_STREQ(kind, "16-bit stereo");
        EXPECT_TRUE(contains(r.output, "16-bit stereo): " + capture + "\n")) << r.output;
        Stereo s = loadCapture(capture);
        ASSERT_EQ(s.rate, c.rate);
        EXPECT_EQ(rate, s.rate) << r.output;
        // One decimal of the file's own length: its frames at its own rate.
        double written = static_cast<double>(s.left.size()) / s.rate;
        EXPECT_NEAR(seconds, written, 0.05 + 1e-9) << r.output;
        // The tone's second is in it whole (the live way's device also plays while the file converts).
        EXPECT_GE(written, 1.0) << r.output;
    }
}

// A device (or an emulation) that is slow to start its stream plays everything late: the player's clock runs
// ahead of the device's, and a sound ended by the player's clock would lose its end.
TEST(PlayerPlay, SoundArrivesWholeWhenTheDeviceStartsLate) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 1.0, 1000, 0.25);
    std::string capture = dir.file("out.wav");
    std::string log = dir.file("device.log");
    PlayerResult r = runPlayer({"--capture", capture, tone},
                               playerEnv({"DSP_STANDIN_LATESTART=300", "DSP_STANDIN_LOG=" + log}));
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(contains(readFile(log), "late start 300 ms")) << readFile(log);
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last);
    EXPECT_NEAR((last - first + 1) / 22050.0, 1.0, 0.01);
    EXPECT_LE(longestQuiet(s, first, last, 0.02), 3u) << "a gap inside the sound";
}

TEST(PlayerPlay, SettingsShapeWhatIsPlayed) {
    struct Case {
        std::vector<std::string> args;
        double seconds, hz, leftGain, rightGain;
    };
    // Gain 2 / (100 - 100 A) at balance 0.5; the left channel is scaled by 2 B, the right by 2 - 2 B.
    const Case cases[] = {
        {{}, 1.0, 1000, 1.0, 1.0},
        {{"--pitch", "2"}, 0.5, 2000, 1.0, 1.0},
        {{"--pitch", "0.5"}, 2.0, 500, 1.0, 1.0},
        {{"--amplitude", "0.5"}, 1.0, 1000, 0.04, 0.04},
        {{"--balance", "1"}, 1.0, 1000, 2.0, 0.0},
        {{"--balance", "0.25"}, 1.0, 1000, 0.5, 1.5},
    };
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 1.0, 1000, 0.25);
    const double input = 0.25 / std::sqrt(2.0);
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        std::string capture = dir.file("out.wav");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-c", capture, tone});
        PlayerResult r = runPlayer(args, playerEnv());
        ASSERT_EQ(r.status, 0) << label << r.output;
        Stereo s = loadCapture(capture);
        size_t first, last;
        soundRegion(s, 0.001, &first, &last);
        ASSERT_LE(first, last) << label;
        EXPECT_NEAR((last - first + 1) / 22050.0, c.seconds, 0.02) << label;
        const std::vector<double>& louder = c.leftGain >= c.rightGain ? s.left : s.right;
        EXPECT_NEAR(zeroCrossingHz(louder, first, last, 22050), c.hz, c.hz * 0.01) << label;
        EXPECT_NEAR(rms(s.left, first, last), input * c.leftGain, input * c.leftGain * 0.04 + 0.0005)
            << label;
        EXPECT_NEAR(rms(s.right, first, last), input * c.rightGain, input * c.rightGain * 0.04 + 0.0005)
            << label;
    }
}

// Seconds from the device's start to when it played capture frame: the frames before it at the device's rate,
// and every time the device stood empty before it (a server behind the device, as under memcheck).
double playedAt(size_t frame, int rate, const std::vector<DspUnderrun>& underruns) {
    double seconds = static_cast<double>(frame) / rate;
    for (const DspUnderrun& u : underruns)
        if (static_cast<size_t>(u.frame) <= frame)
            seconds += u.ms / 1000.0;
    return seconds;
}

// The sweep follows the player's clock over the sound's 2 s: the part played half-way through that time, by
// the device's own pace, is near the centre.
TEST(PlayerPlay, PanSweepMovesTheEnergyFromTheRightToTheLeft) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 2.0, 1000, 0.25);
    std::string capture = dir.file("sweep.wav"), log = dir.file("dsp.log");
    PlayerResult r = runPlayer({"--pan-sweep", "-c", capture, tone}, playerEnv({"DSP_STANDIN_LOG=" + log}));
    ASSERT_EQ(r.status, 0) << r.output;
    Stereo s = loadCapture(capture);
    std::vector<DspUnderrun> underruns = dspStandinUnderruns(log);
    size_t first, last;
    soundRegion(s, 0.001, &first, &last);
    ASSERT_LT(first + 22050, last);
    const size_t parts = 10, width = (last - first) / parts;
    double previousLeft = -1, start = playedAt(first, s.rate, underruns), middleOff = 1e9, middleRatio = 0;
    size_t middle = 0;
    for (size_t p = 0; p < parts; p++) {
        size_t from = first + p * width, to = from + width;
        double left = rms(s.left, from, to), right = rms(s.right, from, to);
        EXPECT_GT(left, previousLeft) << "the left channel grows, part " << p;
        previousLeft = left;
        if (p == 0) {
            EXPECT_GT(right, 5 * left) << "balance 0.0 starts on the right";
        }
        if (p == parts - 1) {
            EXPECT_GT(left, 5 * right) << "balance 1.0 ends on the left";
        }
        double off = std::fabs(playedAt(from + width / 2, s.rate, underruns) - start - 1.0);
        if (off < middleOff) {
            middleOff = off;
            middle = p;
            middleRatio = left / right;
        }
    }
    EXPECT_NEAR(middleRatio, 1.0, 0.35)
        << "the part played 1 s into the run (part " << middle << " of " << parts << ", " << underruns.size()
        << " underruns) is near the centre";
}

TEST(PlayerPlay, LoopPlaysWithoutGapsForTheDurationGiven) {
    TempDir dir;
    // 250 whole periods: the loop joins without a jump.
    std::string tone = makeTone(dir, "short.wav", 0.25, 1000, 0.25);
    std::string capture = dir.file("loop.wav");
    PlayerResult r = runPlayer({"--loop", "--duration", "1.5", "-c", capture, tone}, playerEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last);
    EXPECT_GE((last - first + 1) / 22050.0, 1.5);
    EXPECT_LE((last - first + 1) / 22050.0, 1.7);
    EXPECT_LE(longestQuiet(s, first, first + 33075, 0.02), 3u) << "a gap in the loop";
    EXPECT_NEAR(zeroCrossingHz(s.left, first, first + 33075, 22050), 1000, 10);
}

// The interrupt reaches the player's whole process group, the server included, as Ctrl-C on a terminal does.
TEST(PlayerPlay, EndlessLoopEndsCleanlyOnInterrupt) {
    TempDir dir;
    std::string tone = makeTone(dir, "short.wav", 0.25, 1000, 0.25);
    std::string capture = dir.file("loop.wav");
    // 2.5 s: on a loaded machine the conversion and the start alone have taken 1.5 s.
    PlayerResult r = runPlayerInterrupted({"--loop", "-c", capture, tone}, playerEnv(), 2500);
    ASSERT_EQ(r.status, 128 + SIGINT) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: interrupted by SIGINT")) << r.output;
    EXPECT_FALSE(contains(r.output, "the sound server ended with")) << r.output;
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last);
    // Looping on until the interrupt, about 2.5 s after the start (the start itself takes some time).
    EXPECT_GE((last - first + 1) / 22050.0, 0.75);
    EXPECT_LE((last - first + 1) / 22050.0, 2.6);
    EXPECT_LE(longestQuiet(s, first, last, 0.02), 3u);
}

// A conversion can take long (or, from a FIFO nobody writes, forever): the signal ends the converter so that
// the server takes the "QUIT" at once. A server that never answers is ended too.
TEST(PlayerPlay, EndingSignalsEndTheRunAtEveryStage) {
    TempDir dir;
    std::string fifo = dir.file("endless.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string tone = makeTone(dir, "tone.wav", 0.25, 1000, 0.25);
    std::string hang = dir.file("hang.sh");
    writeFile(hang, "#!/bin/sh\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    struct Case {
        const char* stage;
        int signal;
        const char* name;
        bool toGroup;
        std::vector<std::string> args;
        bool quitTaken;  // the server ended by "QUIT"
    };
    // The FIFO goes into slot 4 or 5: the server holds the slot's file while the converter waits on it, and
    // other tests' servers beside this one would wait for the low slots' files in the meantime.
    const Case cases[] = {
        {"converting, Ctrl-C", SIGINT, "SIGINT", true, {tone, tone, tone, tone, tone, fifo}, true},
        {"converting, SIGTERM", SIGTERM, "SIGTERM", false, {tone, tone, tone, tone, fifo}, true},
        {"converting, SIGHUP", SIGHUP, "SIGHUP", false, {tone, tone, tone, tone, fifo}, true},
        {"waiting for the server",
         SIGTERM,
         "SIGTERM",
         false,
         {"--server", hang, "--wait", "600", tone},
         false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-c", dir.file("out.wav")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PlayerResult r =
            runPlayerSignalled(args, playerEnv(), c.signal, c.toGroup, 2500, c.quitTaken ? fifo : "");
        EXPECT_EQ(r.status, 128 + c.signal) << c.stage << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, std::string("sound_play: interrupted by ") + c.name))
            << c.stage << "\n"
            << r.output;
        if (c.quitTaken) {
            EXPECT_FALSE(contains(r.output, "did not end after")) << c.stage << "\n" << r.output;
            EXPECT_FALSE(contains(r.output, "the sound server ended with")) << c.stage << "\n" << r.output;
        }
        // The converter is gone: nobody reads the FIFO any more.
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_LT(writer, 0) << c.stage << ": the converter still reads the FIFO";
        EXPECT_EQ(errno, ENXIO) << c.stage;
        if (writer >= 0)
            close(writer);
    }
}

// The server ends a name at a blank: names with one, also those of the player's own files under such a
// TMPDIR, go through links with plain names.
TEST(PlayerPlay, NamesWithBlanksPlayWhereverTheTemporaryFolderIs) {
    TempDir dir;
    std::string tmp = dir.file("temporary files");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string tone = makeTone(dir, "a tone.wav", 1.0, 1000, 0.25);
    // The file plays once, for its length. The demo's sounds are the player's own files, made under TMPDIR:
    // each of its tones is heard (the looping hum, the glide, the pluck at pitch 2, the chime), at whatever
    // moment of the capture a loaded machine let it come.
    const struct {
        const char* what;
        std::vector<std::string> args;
        double seconds;          // from the first sound to the last; 0: not a fixed length
        std::vector<int> tones;  // Hz heard in the capture
    } cases[] = {
        {"a file with a blank", {tone}, 1.0, {1000}},
        {"the demo", {"--demo"}, 0, {220, 880, 784, 1200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string capture = dir.file("out.wav");
        std::vector<std::string> args = {"-c", capture};
        args.insert(args.end(), c.args.begin(), c.args.end());
        PlayerResult r = runPlayer(args, playerEnv({"TMPDIR=" + tmp}));
        ASSERT_EQ(r.status, 0) << r.output;
        Stereo s = loadCapture(capture);
        ASSERT_GT(s.rate, 0);
        size_t first, last;
        soundRegion(s, 0.01, &first, &last);
        ASSERT_LE(first, last) << r.output;
        if (c.seconds > 0) {
            EXPECT_NEAR((last - first + 1) / static_cast<double>(s.rate), c.seconds, 0.2);
        }
        const size_t w = static_cast<size_t>(s.rate / 10);  // 0.1 s windows
        for (int hz : c.tones) {
            double loudest = 0;
            for (size_t from = 0; from + w <= s.left.size(); from += w / 2)
                loudest = std::max({loudest, toneLevel(s.left, from, from + w, hz, s.rate),
                                    toneLevel(s.right, from, from + w, hz, s.rate)});
            EXPECT_GT(loudest, 0.02) << hz << " Hz\n" << r.output;
        }
    }
}

// A TMPDIR where no folder can be made: the run uses /tmp and says so. The folder is the test's own, surely
// missing: a name such as /nonexistent may have been made on the machine by any program given it as HOME.
TEST(PlayerPlay, TemporaryFolderThatCannotBeUsedGivesWayToTmp) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 0.5, 1000, 0.25);
    std::string capture = dir.file("out.wav"), missing = dir.file("missing");
    PlayerResult r = runPlayer({"-c", capture, tone}, playerEnv({"TMPDIR=" + missing}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: note: cannot create a working folder in " + missing +
                                       ": No such file or directory; using /tmp"))
        << r.output;
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last) << r.output;
    EXPECT_NEAR((last - first + 1) / 22050.0, 0.5, 0.01);
}

TEST(PlayerPlay, DemoSceneIsCapturedWithItsSpectrogram) {
    TempDir dir;
    std::string capture = dir.file("demo.wav");
    PlayerResult r = runPlayerLive({"--demo", "--capture", capture}, playerEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: spectrogram: " + dir.file("demo.png"))) << r.output;
    std::string png = readFile(dir.file("demo.png"));
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");

    // The demo plays the live way, at the device's rate.
    Stereo s = loadCapture(capture);
    ASSERT_GT(s.rate, 0);
    const int rate = s.rate;
    ASSERT_GE(s.left.size(), 5u * rate);
    auto at = [rate](double t) { return static_cast<size_t>(t * rate); };
    const size_t w = static_cast<size_t>(rate / 10);  // 0.1 s windows
    // The looping hum (220 Hz) is still there after its one-second file has ended.
    EXPECT_GT(toneLevel(s.left, at(4.5), at(4.5) + w, 220, rate), 0.02);
    // The glide (880 Hz) starts on the right and ends on the left.
    EXPECT_GT(toneLevel(s.right, at(0.3), at(0.3) + w, 880, rate),
              4 * toneLevel(s.left, at(0.3), at(0.3) + w, 880, rate));
    EXPECT_GT(toneLevel(s.left, at(4.6), at(4.6) + w, 880, rate),
              4 * toneLevel(s.right, at(4.6), at(4.6) + w, 880, rate));
    // The pluck at 392 Hz plays at pitch 2 (784 Hz) for 1.3 s from each strike (0.4 s and 2.2 s into the
    // run): there, gone, there again from its beginning.
    double struck = toneLevel(s.left, at(0.7), at(0.7) + w, 784, rate);
    double between = toneLevel(s.left, at(1.95), at(1.95) + w, 784, rate);
    double again = toneLevel(s.left, at(2.5), at(2.5) + w, 784, rate);
    EXPECT_GT(struck, 10 * between);
    EXPECT_GT(again, 10 * between);
    // The chime (1200 Hz), registered 2.8 s into the run while the others play, is heard once converted.
    double before = toneLevel(s.left, at(2.5), at(2.5) + w, 1200, rate);
    double chimed = toneLevel(s.left, at(3.6), at(3.6) + w, 1200, rate);
    EXPECT_GT(chimed, 10 * before);
    EXPECT_TRUE(contains(r.output, "sound_play: capture (")) << r.output;
}

// A file registered while another plays joins the run when the server has answered, and the run lasts
// until its end; the one that plays goes on meanwhile. The conversion may be slow on a loaded machine (other
// tests' servers convert into the same slot files), so the joining file is looked for, not expected at a
// time.
TEST(PlayerPlay, FileRegisteredWhileAnotherPlaysJoinsTheRun) {
    TempDir dir;
    std::string hum = makeTone(dir, "hum.wav", 2.0, 500, 0.2);
    std::string late = makeTone(dir, "late.wav", 1.5, 1500, 0.2);
    std::string capture = dir.file("out.wav");
    PlayerResult r = runPlayer({"-c", capture, hum, "--later", "1.0:" + late}, playerEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    Stereo s = loadCapture(capture);
    const size_t w = 2205;  // 0.1 s windows
    double loudest = 0;
    for (size_t from = 0; from + w <= s.left.size(); from += w)
        loudest = std::max(loudest, toneLevel(s.left, from, from + w, 1500, 22050));
    ASSERT_GT(loudest, 0.01) << r.output;
    size_t onset = 0, heard = 0;
    for (size_t from = 0; from + w <= s.left.size(); from += w) {
        if (toneLevel(s.left, from, from + w, 1500, 22050) > loudest / 2) {
            onset = heard == 0 ? from : onset;
            heard++;
        }
    }
    // Not before its registration, 1 s into the run (which begins after three blocks of silence), and then
    // all of it: the run went on past the first file's end to the end of the one that joined.
    EXPECT_GE(onset / 22050.0, 1.0) << r.output;
    EXPECT_NEAR(heard * 0.1, 1.5, 0.25) << r.output;
    EXPECT_GT(toneLevel(s.left, 22050, 22050 + w, 500, 22050), 0.01) << r.output;
}

// With no device, no sound server and no ALSA card the server plays nothing: the player starts it anew on
// the stand-in and captures into the current folder, as the demo does on such a machine.
TEST(PlayerPlay, NothingThatPlaysMeansACapture) {
    if (access("/dev/dsp", F_OK) == 0 || readFile("/proc/asound/cards").find("]:") != std::string::npos)
        GTEST_SKIP() << "this machine has a sound device";
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 1.0, 1000, 0.25);
    PlayerResult r = runPlayerIn(dir.path, {tone},
                                 playerEnv({"PULSE_SERVER=unix:" + dir.file("none"),
                                            "XDG_RUNTIME_DIR=" + dir.path, "ZUVELON_SOUND_OUTPUT"}));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: nothing plays here")) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: capture (")) << r.output;
    // What the server said about the missing device was expected, and is not relayed as a failure.
    EXPECT_FALSE(contains(r.output, "Zuvelon::SoundEngine::open")) << r.output;
    Stereo s = loadCapture(dir.file("sound_play.wav"));
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last) << r.output;
    EXPECT_NEAR((last - first + 1) / 22050.0, 1.0, 0.01);
}

TEST(PlayerPlay, ProgressLineOnlyOnATerminal) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 0.5, 1000, 0.25);
    PlayerResult r = runPlayer({"-c", dir.file("out.wav"), tone}, playerEnv(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "\r   0.0 / 0.5 s [")) << r.output;
    EXPECT_TRUE(contains(r.output, "   0.5 / 0.5 s [##############################] 100%")) << r.output;
    PlayerResult quiet = runPlayer({"--quiet", "-c", dir.file("out.wav"), tone}, playerEnv(), true);
    ASSERT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_FALSE(contains(quiet.output, "\r")) << quiet.output;
}

struct FileState {
    std::string content;
    timespec modified;
};

FileState fileState(const std::string& path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return {readFile(path), info.st_mtim};
}

void expectUnchanged(const FileState& before, const std::string& path, const std::string& what) {
    FileState after = fileState(path);
    EXPECT_TRUE(after.content == before.content) << what << ": " << path << " was changed";
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec) << what;
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec) << what;
}

// A capture that lay there before a run that wrote none is not reported as the run's.
TEST(PlayerPlay, OnlyWhatTheRunWroteIsReportedAsItsCapture) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 0.5, 1000, 0.25);
    std::string capture = dir.file("out.wav");
    ASSERT_TRUE(soxMake(capture, {"-r", "22050", "-c", "2", "-b", "16"}, {"synth", "2", "sine", "440"}));
    FileState before = fileState(capture);
    // The device cannot be opened: the server plays nothing and the stand-in never opens the capture.
    PlayerResult r = runPlayer({"-c", capture, tone}, playerEnv({"DSP_STANDIN_FAIL=open"}));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "sound_play: the device stand-in wrote no capture to " + capture))
        << r.output;
    EXPECT_FALSE(contains(r.output, "sound_play: capture (")) << r.output;
    expectUnchanged(before, capture, "a failed run");
}

// As another user: a capture that user cannot write (root's file, the user's own read-only one) is refused
// before anything plays, and the file stays as it was.
TEST(PlayerPlay, CaptureTheUserCannotWriteIsRefusedBeforePlaying) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run the player as a second user here";
    const unsigned user = kSecondUser;
    ProgramResult probe =
        runProgram(asSecondUser({"/bin/sh", "-c", "exec \"$0\" --version", SOUND_PLAY_PATH}));
    if (probe.status == -1 || !WIFEXITED(probe.status) || WEXITSTATUS(probe.status) != 0)
        GTEST_SKIP() << "the second user cannot run the player from this build: " << probe.output;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string tone = makeTone(dir, "tone.wav", 0.5, 1000, 0.25);
    ASSERT_EQ(chmod(tone.c_str(), 0644), 0);
    std::string home = dir.file("user");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    // A folder everyone writes into, as /tmp.
    std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const struct {
        const char* what;
        std::string path;
        unsigned owner;
        mode_t mode;
    } cases[] = {
        {"root's file in a shared folder", shared + "/roots.wav", 0, 0644},
        {"the user's own read-only file", home + "/own.wav", user, 0444},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(soxMake(c.path, {"-r", "22050", "-c", "2", "-b", "16"}, {"synth", "2", "sine", "440"}));
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        FileState before = fileState(c.path);
        ProgramRun asUser =
            asSecondUser({"/bin/sh", "-c", "exec \"$0\" -c \"$1\" \"$2\"", SOUND_PLAY_PATH, c.path, tone});
        asUser.env = playerEnv({"TMPDIR=/tmp"});
        asUser.timeoutMs = 60000;
        ProgramResult run = runProgram(asUser);
        ASSERT_NE(run.status, -1) << c.what << "\n" << run.output;
        EXPECT_EQ(WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, 1) << c.what << "\n" << run.output;
        EXPECT_TRUE(
            contains(run.output, "sound_play: cannot write the capture " + c.path + ": Permission denied"))
            << c.what << "\n"
            << run.output;
        EXPECT_FALSE(contains(run.output, "sound_play: capture (")) << c.what << "\n" << run.output;
        expectUnchanged(before, c.path, c.what);
    }
}

// A server that never says "OK" is ended when --wait runs out, not after a "QUIT" that it cannot take.
TEST(PlayerPlay, ServerThatNeverAnswersIsEndedWhenTheWaitRunsOut) {
    TempDir dir;
    std::string tone = makeTone(dir, "tone.wav", 0.3, 1000, 0.25);
    std::string hang = dir.file("hang.sh");
    writeFile(hang, "#!/bin/sh\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    timespec begin, end;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    PlayerResult r =
        runPlayer({"-c", dir.file("out.wav"), "--server", hang, "--wait", "0.5", tone}, playerEnv());
    clock_gettime(CLOCK_MONOTONIC, &end);
    double took = static_cast<double>(end.tv_sec - begin.tv_sec) + (end.tv_nsec - begin.tv_nsec) / 1e9;
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(contains(r.output, "did not answer: no reply from the server within 500 ms")) << r.output;
    // The player's own start and a kill after the half second; a "QUIT" was waited for five seconds more.
    EXPECT_LT(took, 2.5) << r.output;
    EXPECT_FALSE(contains(r.output, "did not end after")) << r.output;
}

TEST(PlayerPlay, FailuresAreExplained) {
    TempDir dir;
    std::string good = makeTone(dir, "good.wav", 0.3, 1000, 0.25);
    std::string broken = dir.file("broken.wav");
    writeFile(broken, "this is not a sound file\n");
    std::string hang = dir.file("hang.sh");
    writeFile(hang, "#!/bin/sh\nexec sleep 30\n");
    chmod(hang.c_str(), 0755);
    std::string noInterpreter = dir.file("no_interpreter.sh");
    writeFile(noInterpreter, "#!/nonexistent/interpreter\n");
    chmod(noInterpreter.c_str(), 0755);
    std::string capture = dir.file("out.wav");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
        bool captured;  // the server ran and wrote a capture
    };
    std::vector<Case> cases = {
        {"missing file",
         {"-c", capture, dir.file("missing.wav")},
         1,
         {"sound_play: cannot read " + dir.file("missing.wav") + ": No such file or directory"},
         false},
        {"file the converter cannot read",
         {"-c", capture, broken},
         1,
         {"sound_play: the converter could not read " + broken + "; sound_server printed:",
          "    | SoundServer:open problem for:"},
         false},
        {"one bad file among good ones",
         {"-c", capture, broken, good},
         1,
         {"sound_play: the converter could not read " + broken, "sound_play: capture ("},
         true},
        {"bad file registered while a good one plays",
         {"-c", capture, good, "--later", "0.1:" + broken},
         1,
         {"sound_play: the converter could not read " + broken + "; sound_server printed:",
          "    | SoundServer:open problem for:", "sound_play: capture ("},
         true},
        {"missing file to register later, checked before anything plays",
         {"-c", capture, good, "--later", "0.1:" + dir.file("missing.wav")},
         1,
         {"sound_play: cannot read " + dir.file("missing.wav")},
         false},
        {"server that does not answer",
         {"-c", capture, "--server", hang, "--wait", "1", good},
         1,
         {"sound_play: the sound server " + hang +
          " did not answer: no reply from the server within 1000 ms"},
         false},
        {"server that ends at once",
         {"-c", capture, "--server", "/bin/false", good},
         1,
         {"sound_play: the sound server /bin/false did not answer: no reply: the server ended with status 1"},
         false},
        {"missing server",
         {"-c", capture, "--server", dir.file("none"), good},
         1,
         {"sound_play: cannot run " + dir.file("none") + ": no such file"},
         false},
        {"server that cannot be started",
         {"-c", capture, "--server", noInterpreter, good},
         1,
         {"sound_play: cannot run " + noInterpreter + ": No such file or directory"},
         false},
        // Checked before anything plays, not found missing after the run: the file itself, also for root,
        // whom a folder's permissions never stop.
        {"capture where no file can be made",
         {"-c", "/proc/x.wav", good},
         1,
         {"sound_play: cannot write the capture /proc/x.wav: its folder takes no new files"},
         false},
        {"capture that is not a regular file",
         {"-c", "/dev/null", good},
         1,
         {"sound_play: cannot write the capture /dev/null: it is not a regular file"},
         false},
        {"capture into a missing folder",
         {"-c", dir.file("no/out.wav"), good},
         1,
         {"sound_play: cannot write the capture " + dir.file("no/out.wav") + ": its folder " +
          dir.file("no") + ": no such folder"},
         false},
        {"pitch the server would play at 1.0",
         {"-c", capture, "--pitch", "0.01", good},
         2,
         {"sound_play: --pitch 0.01 would play at pitch 1.0"},
         false},
        {"bad command line",
         {"-c", capture, "--amplitude", "2", good},
         2,
         {"sound_play: --amplitude 2 is outside 0..1"},
         false},
    };
    if (access("/dev/dsp", F_OK) != 0)
        cases.push_back({"forced device that is not there",
                         {"--output", "dsp", good},
                         1,
                         {"sound_play: cannot play on /dev/dsp: there is no such device"},
                         false});
    // No sound server on the emulation's socket: the server cannot open its device and would play nothing,
    // and says why first.
    const std::string pulseLib = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";
    if (access(pulseLib.c_str(), R_OK) == 0) {
        PlayerResult r =
            runPlayer({"--output", "pulse", good}, playerEnv({"PULSE_SERVER=unix:" + dir.file("none")}));
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(contains(r.output,
                             "sound_play: sound_server could not use the sound device, nothing would be "
                             "heard; it printed:\n"
                             "    | SoundServer: the OSS emulation libpulsedsp.so could not open /dev/dsp: "
                             "Connection refused\n"
                             "    | Zuvelon::SoundEngine::open /dev/dsp problem"))
            << r.output;
    }
    for (const Case& c : cases) {
        unlink(capture.c_str());
        PlayerResult r = runPlayer(c.args, playerEnv(), false, 20000);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.output;
        for (const auto& line : c.said)
            EXPECT_TRUE(contains(r.output, line)) << c.what << ": no \"" << line << "\" in\n" << r.output;
        Stereo s = loadCapture(capture);
        size_t first, last;
        soundRegion(s, 0.01, &first, &last);
        EXPECT_EQ(first <= last, c.captured) << c.what;
    }
}

// The player names the format and the program it lacks, with the package, and plays the rest.
TEST(PlayerPlay, AFormatWhoseProgramIsMissingIsNamed) {
    SKIP_WITHOUT_NAMESPACES();
    TempDir dir;
    std::string good = makeTone(dir, "good.wav", 0.3, 1000, 0.25);
    std::string tune = dir.file("tune.mid");
    writeFile(tune, midiFile({{0, 0, 69, 0.0, 0.5}}));
    // Without execute permission the file bound over the renderer is no program to run.
    std::string empty = dir.file("empty");
    writeFile(empty, "");
    std::string capture = dir.file("out.wav");
    PlayerResult r = runPlayer({"-c", capture, "--server", SERVER_LAUNCHER_PATH, tune, good},
                               playerEnv({std::string("LAUNCH_PROGRAM=") + SOUND_SERVER_PATH,
                                          "LAUNCH_BIND=" + empty + ":/usr/bin/fluidsynth"}),
                               false, 20000);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(
        contains(r.output, "sound_play: " + tune +
                               ": cannot convert MIDI without /usr/bin/fluidsynth (install the package "
                               "fluidsynth); sound_server printed:"))
        << r.output;
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    EXPECT_LE(first, last) << "the WAV beside it was not played";
}

}  // namespace
