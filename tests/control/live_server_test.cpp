// The live way of playing end to end on the device stand-in: the rate asked and taken, the small blocks and
// depth, rendering by the server's own clock, the hold of a level and the abandon of a slot left alone, and
// the ways out. Slots 40..47 belong to these tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "server_fixtures.h"
#include "sound_make.h"
#include "sound_protocol.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

const std::string kLive = std::string("LAUNCH_ARGUMENT=") + SOUND_LIVE_OPTION;

// The block of the live way at a rate: 256 frames at 48000 Hz, scaled.
int liveBlockFrames(int rate) {
    return (256 * rate + 24000) / 48000;
}

// The blocks the server says it keeps queued ("..., N blocks queued, ..."), or 0 when it does not say.
int depthSaid(const std::string& output) {
    size_t at = output.find(" blocks queued");
    if (at == std::string::npos)
        return 0;
    size_t start = output.rfind(' ', at - 1);
    return start == std::string::npos ? 0 : atoi(output.c_str() + start + 1);
}

// A line of the stand-in's log that begins with prefix, or "".
std::string logLineBeginning(const std::vector<std::string>& log, const std::string& prefix) {
    for (const auto& line : log)
        if (line.rfind(prefix, 0) == 0)
            return line;
    return "";
}

// The bytes still queued that each free-space request after the opening one saw.
std::vector<int> queuedSeen(const std::vector<std::string>& log) {
    std::vector<int> queued;
    bool first = true;
    for (const auto& line : log) {
        int fragments, total, size, bytes;
        if (sscanf(line.c_str(), "GETOSPACE -> 0 fragments=%d fragstotal=%d fragsize=%d bytes=%d", &fragments,
                   &total, &size, &bytes) != 4)
            continue;
        if (!first)
            queued.push_back(total * size - bytes);
        first = false;
    }
    return queued;
}

std::string sine(const TempDir& dir, const char* name, const char* hz, const char* seconds) {
    std::string path = dir.file(name);
    makeSound(path, seconds, hz, "48000", "1");
    return path;
}

// The rate the device gives is the one played at, and every file is converted at it over the pitch: a
// 1000 Hz file at pitch 1 is heard at 1000 Hz on the left, the same at pitch 2 at 2000 Hz on the right.
TEST(LiveServer, PlaysAtTheRateTheDeviceGivesInSmallBlocks) {
    TempDir sounds;
    std::string tone = sine(sounds, "tone.wav", "1000", "3.0");
    for (int given : {0, 44100, 32000}) {
        int rate = given == 0 ? SOUND_LIVE_ASKED_RATE : given;
        SCOPED_TRACE("device rate " + std::to_string(rate));
        LaunchedServer server;
        std::vector<std::string> standin;
        if (given != 0)
            standin.push_back("DSP_STANDIN_RATE=" + std::to_string(given));
        ASSERT_TRUE(server.start({kLive}, standin)) << server.client.error << "\n" << server.output();
        EXPECT_EQ(server.regs(tone + " 40 1 1.0 0 0"), "REGS 40 3.000000");
        // The duration is the converted file's, as in the exact way: its data over its own byte rate.
        EXPECT_EQ(server.regs(tone + " 41 1 2.0 0 0"), "REGS 41 3.000000");
        for (const char* command : {"ACTV 40 1", "ACTV 41 1", "AMPL 40 0.9 1.0 0", "AMPL 41 0.9 0.0 0"})
            ASSERT_TRUE(server.send(command)) << server.client.error;
        sleepMs(800);
        EXPECT_EQ(server.quit(), 0) << server.output();

        std::vector<std::string> log = dspStandinLog(server.logPath);
        EXPECT_EQ(logLineBeginning(log, "SPEED "), "SPEED 48000 -> 0 " + std::to_string(rate));
        EXPECT_EQ(logLineBeginning(log, "CHANNELS "), "CHANNELS 2 -> 0 2");
        EXPECT_NE(logLineBeginning(log, "SETFRAGMENT 0x10000a -> 0"), "");
        int frames = liveBlockFrames(rate);
        char said[128];
        snprintf(said, sizeof said, SOUND_SAYS_LIVE "%d Hz, blocks of %d frames", rate, frames);
        EXPECT_NE(server.output().find(said), std::string::npos) << server.output();
        // Blocks go out whole, a few at a time (each write wakes an emulation's thread), never more than the
        // depth the server says it keeps.
        int depth = depthSaid(server.output());
        ASSERT_GT(depth, 1) << server.output();
        std::vector<int> writes = dspStandinWrites(server.logPath);
        ASSERT_GT(writes.size(), 10u);
        for (int bytes : writes) {
            ASSERT_EQ(bytes % (frames * 4), 0)
                << "a write of " << bytes << " bytes is no whole number of blocks";
            ASSERT_LE(bytes, depth * frames * 4) << "a write beyond the depth";
        }
        std::sort(writes.begin(), writes.end());
        EXPECT_GE(writes[writes.size() / 2], 2 * frames * 4) << "most writes carry a single block";

        Stereo played = loadCapture(server.capturePath);
        ASSERT_EQ(played.rate, rate);
        size_t first, last;
        soundRegion(played, 0.01, &first, &last);
        ASSERT_LT(first + rate / 2, last) << "less than half a second was heard";
        // Away from the glide in at the start and the end at the quit.
        size_t from = first + rate / 20, to = last - rate / 20;
        EXPECT_NEAR(zeroCrossingHz(played.left, from, to, rate), 1000, 10);
        EXPECT_NEAR(zeroCrossingHz(played.right, from, to, rate), 2000, 20);
    }
}

// Blocks are rendered by the server's own clock, with no command at all, and the device never holds more
// than the blocks of the depth the server says it keeps.
TEST(LiveServer, RendersWithoutCommandsKeepingFewBlocksQueued) {
    LaunchedServer server;
    ASSERT_TRUE(server.start({kLive})) << server.client.error << "\n" << server.output();
    long long started = nowMs();
    sleepMs(1000);
    long long quitAt = nowMs();
    EXPECT_EQ(server.quit(), 0) << server.output();

    std::vector<std::string> log = dspStandinLog(server.logPath);
    int blockBytes = liveBlockFrames(SOUND_LIVE_ASKED_RATE) * 4;
    std::vector<int> queued = queuedSeen(log);
    ASSERT_GT(queued.size(), 10u);
    int depth = depthSaid(server.output());
    ASSERT_GT(depth, 1) << server.output();
    EXPECT_LE(*std::max_element(queued.begin(), queued.end()), depth * blockBytes);
    // What the device played, with the time it stood empty, covers the run from the "OK" to the "QUIT".
    DspCapture capture = readDspCapture(server.capturePath);
    ASSERT_TRUE(capture.valid);
    double playedMs = 1000.0 * capture.samples.size() / 2 / capture.rate;
    for (const DspUnderrun& u : dspStandinUnderruns(server.logPath))
        playedMs += u.ms;
    EXPECT_GT(playedMs, 0.9 * (quitAt - started)) << "the server did not keep the device playing";
    for (int16_t v : capture.samples)
        ASSERT_EQ(v, 0) << "sound with nothing switched on";
}

// A device that takes a block only in part, or refuses a write whole, gets the rest first at the next look:
// no byte of a rendered block is lost, so a steady tone is captured without a jump anywhere.
TEST(LiveServer, WhatTheDeviceDidNotTakeGoesFirstNextTime) {
    TempDir sounds;
    std::string tone = sine(sounds, "tone.wav", "1000", "2.0");
    for (const char* device : {"DSP_STANDIN_WRITE=short", "DSP_STANDIN_FAIL=write@5,write@9,write@40"}) {
        SCOPED_TRACE(device);
        LaunchedServer server;
        ASSERT_TRUE(server.start({kLive}, {device})) << server.client.error << "\n" << server.output();
        ASSERT_EQ(server.regs(tone + " 46 1 1.0 0 0"), "REGS 46 2.000000");
        ASSERT_TRUE(server.send("ACTV 46 1"));
        ASSERT_TRUE(server.send("AMPL 46 0.9 0.5 0"));
        sleepMs(700);
        EXPECT_EQ(server.quit(), 0) << server.output();

        std::vector<std::string> log = dspStandinLog(server.logPath);
        bool partial = false;
        for (const auto& line : log) {
            int asked, taken;
            if (sscanf(line.c_str(), "write %d -> %d", &asked, &taken) == 2 && taken < asked)
                partial = true;
            if (line.find("write") == 0 && line.find("-1 EAGAIN") != std::string::npos)
                partial = true;
        }
        ASSERT_TRUE(partial) << "the device took every write whole";
        Stereo played = loadCapture(server.capturePath);
        size_t first, last;
        soundRegion(played, 0.001, &first, &last);
        ASSERT_LT(first + played.rate / 4, last) << "less than a quarter of a second was heard";
        // 0.1 x 0.2 of full scale at 1000 Hz: a sample moves by at most 2 pi 1000 / 48000 of that.
        const double peak = 0.1 * 0.2, slope = 2 * M_PI * 1000 / played.rate * peak;
        for (size_t i = first + played.rate / 50; i + 1 < last - played.rate / 50; i++)
            ASSERT_LT(std::fabs(played.left[i + 1] - played.left[i]), slope * 1.2)
                << "a jump at frame " << i << " of " << played.left.size();
        EXPECT_NEAR(
            zeroCrossingHz(played.left, first + played.rate / 50, last - played.rate / 50, played.rate), 1000,
            5);
    }
}

// Where a wall-clock moment after the first heard frame lies in the capture: the capture holds no frame for
// the time the device stood empty.
struct CaptureClock {
    size_t onsetFrame;
    int rate;
    std::vector<DspUnderrun> underruns;
    size_t frameAfter(long long ms) const {
        double frames = static_cast<double>(ms) * rate / 1000;
        for (const DspUnderrun& u : underruns)
            if (static_cast<size_t>(u.frame) > onsetFrame &&
                static_cast<double>(u.frame) < onsetFrame + frames)
                frames -= static_cast<double>(u.ms) * rate / 1000;
        return onsetFrame + static_cast<size_t>(std::max(0.0, frames));
    }
};

// A level stays as set while it is refreshed, and without any message until the hold has passed; then the
// slot glides to silence over the abandon fade and stays silent until the next "AMPL" brings it back.
TEST(LiveServer, LevelHeldThenAbandonedThenBroughtBack) {
    TempDir sounds;
    std::string tone = sine(sounds, "tone.wav", "1000", "2.0");
    LaunchedServer server;
    ASSERT_TRUE(server.start({kLive})) << server.client.error << "\n" << server.output();
    ASSERT_EQ(server.regs(tone + " 42 1 1.0 0 0"), "REGS 42 2.000000");
    const std::string level = "AMPL 42 0.9 0.5 0";
    ASSERT_TRUE(server.send("ACTV 42 1"));
    ASSERT_TRUE(server.send(level));
    long long firstAt = nowMs();
    // Refreshed well inside the hold for 1.5 s, then left alone for 2.5 s.
    long long lastAt = firstAt;
    while (nowMs() - firstAt < 1500) {
        sleepMs(250);
        ASSERT_TRUE(server.send(level));
        lastAt = nowMs();
    }
    sleepMs(2500);
    ASSERT_TRUE(server.send(level));
    long long againAt = nowMs();
    sleepMs(700);
    EXPECT_EQ(server.quit(), 0) << server.output();

    Stereo played = loadCapture(server.capturePath);
    ASSERT_EQ(played.rate, SOUND_LIVE_ASKED_RATE);
    size_t first, last;
    soundRegion(played, 0.001, &first, &last);
    ASSERT_LT(first, last) << "nothing was heard";
    CaptureClock clock{first, played.rate, dspStandinUnderruns(server.logPath)};
    auto levelAround = [&](long long ms) {
        size_t at = clock.frameAfter(ms);
        size_t window = static_cast<size_t>(played.rate / 100);
        return toneLevel(played.left, at, std::min(at + window, played.left.size()), 1000, played.rate);
    };
    // g = 0.02 / (1 - 0.9) = 0.2; each channel 2 * 0.5 * g of the file's 0.1 peak.
    const double steady = 0.1 * 0.2;
    const long long fadeAt = lastAt + SOUND_LIVE_HOLD_MS - firstAt;
    // Slack for the server's looks and the test's own sends; nothing here depends on the machine's speed
    // beyond a few milliseconds of scheduling.
    const long long slack = 60;
    for (long long ms = 50; ms < fadeAt - slack; ms += 50)
        ASSERT_NEAR(levelAround(ms), steady, steady * 0.03)
            << "at " << ms << " ms, fade expected at " << fadeAt;
    double middle = levelAround(fadeAt + SOUND_LIVE_ABANDON_FADE_MS / 2);
    EXPECT_GT(middle, steady * 0.2) << "faded faster than the abandon glide";
    EXPECT_LT(middle, steady * 0.8) << "no glide to silence after the hold";
    for (long long ms = fadeAt + SOUND_LIVE_ABANDON_FADE_MS + slack; ms < againAt - firstAt - slack; ms += 50)
        ASSERT_LT(levelAround(ms), steady * 0.01) << "at " << ms << " ms, abandoned at " << fadeAt;
    for (long long ms = againAt - firstAt + slack; ms < againAt - firstAt + 500; ms += 50)
        ASSERT_NEAR(levelAround(ms), steady, steady * 0.03) << "at " << ms << " ms: not brought back";
}

// "QUIT" ends the server with status 0 at once and unanswered, also while a conversion runs: its converter
// is ended with it, and the registration gets no answer.
TEST(LiveServer, QuitEndsAtOnceWithItsConverters) {
    SKIP_WITHOUT_NAMESPACES();
    TempDir sounds;
    std::string tone = sine(sounds, "tone.wav", "1000", "0.5");
    std::string pidFile = sounds.file("converter.pid");
    StandinConverter converter("echo $$ > " + pidFile + "\nexec sleep 60");
    for (bool converting : {false, true}) {
        SCOPED_TRACE(converting ? "during a conversion" : "alone");
        LaunchedServer server;
        ASSERT_TRUE(server.start({kLive, converter.bind()})) << server.client.error << "\n"
                                                             << server.output();
        if (converting) {
            ASSERT_TRUE(server.send("REGS " + tone + " 43 0 1.0 0 0"));
            for (int i = 0; i < 2000 && readFile(pidFile).empty(); i++)
                sleepMs(10);
            ASSERT_FALSE(readFile(pidFile).empty()) << "the converter did not start\n" << server.output();
            ASSERT_EQ(kill(atoi(readFile(pidFile).c_str()), 0), 0) << "the converter is not running";
        }
        ASSERT_TRUE(server.send("QUIT"));
        // Well before the converter's own end.
        EXPECT_EQ(server.waitExit(30000), 0) << server.output();
        EXPECT_EQ(server.reply(200).rfind("<none", 0), 0u) << "an answer after QUIT";
        if (converting) {
            int pid = atoi(readFile(pidFile).c_str());
            ASSERT_GT(pid, 0);
            EXPECT_NE(kill(pid, 0), 0) << "the converter outlived the server";
        }
    }
}

// A field of a process's stat line (proc(5) numbering: 19 is the nice value, 41 the scheduling policy), -1
// when it cannot be read.
long statField(const std::string& stat, int field) {
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string value;
    for (int i = 3; i <= field; i++)
        if (!(rest >> value))
            return -1;
    return atol(value.c_str());
}

// Whether this process may take the real-time policy: tried in a child, which then ends.
bool realTimeAllowed() {
    pid_t child = fork();
    if (child == 0) {
        sched_param param = {};
        param.sched_priority = 1;
        _exit(sched_setscheduler(0, SCHED_RR, &param) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The live way renders at the lowest real-time priority where the system allows it, and its converters run
// at the normal policy; the exact way keeps the priority it was started with.
TEST(LiveServer, RendersAtRealTimePriorityConvertersAtNormal) {
    SKIP_WITHOUT_NAMESPACES();
    TempDir dir;
    std::string tone = dir.file("tone.wav"), converterStat = dir.file("converter.stat");
    ASSERT_TRUE(soxMake(tone, soxFormat(48000, 2), {"synth", "0.5", "sine", "1000", "vol", "0.1"}));
    StandinConverter converter("/bin/cat /proc/$$/stat > " + converterStat + "; /bin/cat \"$1\" > \"$out\"");
    bool allowed = realTimeAllowed();
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "exact");
        LaunchedServer server;
        std::vector<std::string> launch = {converter.bind()};
        if (live)
            launch.push_back(kLive);
        ASSERT_TRUE(server.start(launch)) << server.client.error << "\n" << server.output();
        std::string task = "/proc/" + std::to_string(server.client.serverPid) + "/stat";
        long policy = statField(readFile(task), 41);
        // A server far slower than it should be (under memcheck) gives real time up, saying so.
        bool gaveUp = server.output().find("it goes on at the normal priority") != std::string::npos;
        EXPECT_EQ(policy, live && allowed && !gaveUp ? SCHED_RR : SCHED_OTHER) << readFile(task);
        if (live) {
            EXPECT_NE(server.output().find(allowed ? "priority round-robin 1" : "priority "),
                      std::string::npos)
                << server.output();
        }
        writeFile(converterStat, "");
        server.regs(tone + " 45 0 1.0 0 0");
        std::string stat = readFile(converterStat);
        ASSERT_FALSE(stat.empty()) << "the converter did not run\n" << server.output();
        EXPECT_EQ(statField(stat, 41), SCHED_OTHER) << stat;
        EXPECT_GE(statField(stat, 19), 0) << "a converter above the normal priority: " << stat;
        EXPECT_EQ(server.quit(), 0);
    }
}

// Without a usable device the live way still answers every command and ends on "QUIT"; each failing step
// says what it asked for.
TEST(LiveServer, DeviceSetupFailuresLeaveItSilentButAnswering) {
    TempDir sounds;
    std::string tone = sine(sounds, "tone.wav", "1000", "1.0");
    struct Case {
        const char* fail;
        const char* says;
    } cases[] = {
        {"SETFRAGMENT", SOUND_SAYS_DEVICE_FRAGMENT},
        {"SETFMT", SOUND_SAYS_DEVICE_BITS " to 16"},
        {"SPEED", SOUND_SAYS_DEVICE_RATE " to 48000"},
        {"GETOSPACE", SOUND_SAYS_DEVICE_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        LaunchedServer server;
        ASSERT_TRUE(server.start({kLive}, {std::string("DSP_STANDIN_FAIL=") + c.fail}))
            << server.client.error << "\n"
            << server.output();
        EXPECT_EQ(server.regs(tone + " 44 1 1.0 0 0"), "REGS 44 1.000000");
        ASSERT_TRUE(server.send("ACTV 44 1"));
        ASSERT_TRUE(server.send("AMPL 44 1.0 0.5 0"));
        sleepMs(100);
        EXPECT_EQ(server.quit(), 0);
        EXPECT_NE(server.output().find(c.says), std::string::npos) << server.output();
        EXPECT_EQ(server.output().find(SOUND_SAYS_LIVE), std::string::npos) << server.output();
        EXPECT_TRUE(dspStandinWrites(server.logPath).empty());
    }
}

}  // namespace
