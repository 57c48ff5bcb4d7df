// The "/dev/dsp" stand-in seen from a preloaded program: the buffer model, the real-time drain, scripted
// answers and failures, the capture file, and that everything else passes through untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "dsp_standin_env.h"
#include "test_support.h"

namespace {

const std::vector<std::string> kServerSetup = {"open", "frag:0x300008", "fmt:16", "stereo:2", "speed:22050"};

struct Probe {
    std::vector<std::string> lines;
    std::vector<std::string> log;
    int status = -1;
};

Probe probe(const TempDir& dir, const std::vector<std::string>& steps,
            const std::vector<std::string>& script = {}, const std::string& capture = "") {
    std::string log = dir.file("dsp.log");
    remove(log.c_str());
    std::vector<std::string> argv = {"dsp_probe"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ProgramResult r = runProgram(DSP_PROBE_PATH, argv, dspStandinEnv(capture, log, script));
    Probe p;
    p.status = r.status;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        p.lines.push_back(line);
    p.log = dspStandinLog(log);
    return p;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The answer of a "space" step: its bytes field.
int spaceBytes(const std::string& line) {
    size_t at = line.find("bytes=");
    return at == std::string::npos ? -1 : atoi(line.c_str() + at + 6);
}

struct ModelCase {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> steps;
    std::vector<std::string> answers;
};

// With nothing draining, the accounting is exact.
TEST(DspStandin, BufferModelAndScriptedAnswers) {
    TempDir dir;
    const std::vector<std::string> setupAnswers = {"open -> fd", "frag:0x300008 -> 0 3145736",
                                                   "fmt:16 -> 0 16", "stereo:2 -> 0 1",
                                                   "speed:22050 -> 0 22050"};
    const ModelCase cases[] = {
        {"the server's settings: three 4096-byte blocks, then full",
         {"DSP_STANDIN_NODRAIN=1"},
         {"space", "write:4096", "space", "write:8192", "space", "write:4096"},
         {"space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288", "write:4096 -> 4096",
          "space -> 0 fragments=32 fragstotal=48 fragsize=256 bytes=8192", "write:8192 -> 8192",
          "space -> 0 fragments=0 fragstotal=48 fragsize=256 bytes=0", "write:4096 -> -1 EAGAIN"}},
        {"a write larger than the free space is cut short",
         {"DSP_STANDIN_NODRAIN=1"},
         {"write:10000", "space", "write:4096", "write:0"},
         {"write:10000 -> 10000", "space -> 0 fragments=8 fragstotal=48 fragsize=256 bytes=2288",
          "write:4096 -> 2288", "write:0 -> 0"}},
        {"scripted free space, last value repeating",
         {"DSP_STANDIN_SPACE=12288,100,-5"},
         {"space", "space", "space", "space"},
         {"space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288",
          "space -> 0 fragments=0 fragstotal=48 fragsize=256 bytes=100",
          "space -> 0 fragments=0 fragstotal=48 fragsize=256 bytes=-5",
          "space -> 0 fragments=0 fragstotal=48 fragsize=256 bytes=-5"}},
        {"only the chosen call fails",
         {"DSP_STANDIN_FAIL=GETOSPACE@2", "DSP_STANDIN_NODRAIN=1"},
         {"space", "space", "space"},
         {"space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288", "space -> -1 EIO",
          "space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288"}},
        {"refused writes", {"DSP_STANDIN_WRITE=refuse"}, {"write:4096"}, {"write:4096 -> -1 EAGAIN"}},
        {"shortened writes",
         {"DSP_STANDIN_WRITE=short"},
         {"write:4096", "write:3"},
         {"write:4096 -> 2048", "write:3 -> 1"}},
        {"a second open while held", {}, {"open"}, {"open -> EBUSY"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p = probe(dir, join(kServerSetup, c.steps), c.script);
        EXPECT_EQ(p.lines, join(setupAnswers, c.answers));
    }
}

TEST(DspStandin, SettingsAndDefaults) {
    TempDir dir;
    const ModelCase cases[] = {
        {"OSS defaults before any setting",
         {},
         {"open", "fmt:0", "space"},
         {"open -> fd", "fmt:0 -> 0 8", "space -> 0 fragments=16 fragstotal=16 fragsize=4096 bytes=65536"}},
        {"fragment requests are held to the model's limits",
         {},
         {"open", "frag:0x7fff0002", "space"},
         {"open -> fd", "frag:0x7fff0002 -> 0 2147418114",
          "space -> 0 fragments=4096 fragstotal=4096 fragsize=16 bytes=65536"}},
        {"one huge fragment becomes two of 32768",
         {},
         {"open", "frag:0x10014", "space"},
         {"open -> fd", "frag:0x10014 -> 0 65556",
          "space -> 0 fragments=2 fragstotal=2 fragsize=32768 bytes=65536"}},
        {"formats, channels and rates as a driver answers them",
         {},
         {"open", "fmt:32", "stereo:0", "channels:6", "speed:1000", "speed:500000"},
         {"open -> fd", "fmt:32 -> 0 16", "stereo:0 -> 0 0", "channels:6 -> 0 2", "speed:1000 -> 0 4000",
          "speed:500000 -> 0 192000"}},
        {"other ways of opening it",
         {},
         {"openat", "close", "open64", "close"},
         {"openat -> fd", "close -> 0", "open64 -> fd", "close -> 0"}},
        {"playback only", {}, {"open-readonly"}, {"open-readonly -> EINVAL"}},
        {"scripted open failure", {"DSP_STANDIN_FAIL=open"}, {"open"}, {"open -> ENODEV"}},
        {"scripted request failures",
         {"DSP_STANDIN_FAIL=SETFRAGMENT,SETFMT,STEREO,SPEED"},
         {"open", "frag:0x300008", "fmt:16", "stereo:2", "speed:22050"},
         {"open -> fd", "frag:0x300008 -> -1 EINVAL", "fmt:16 -> -1 EINVAL", "stereo:2 -> -1 EINVAL",
          "speed:22050 -> -1 EINVAL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p = probe(dir, c.steps, c.script);
        EXPECT_EQ(p.lines, c.answers);
    }
}

// Lower bounds only: at least the time slept has passed, so at least that much has played.
TEST(DspStandin, DrainsInRealTimeAtTheRateSet) {
    TempDir dir;
    Probe p = probe(dir, join(kServerSetup, {"write:12288", "sleep:100", "space", "sleep:200", "space",
                                             "write:4096", "timed-write:12288"}));
    ASSERT_EQ(p.lines.size(), 10u);
    int afterSleep = spaceBytes(p.lines[6]);
    EXPECT_GE(afterSleep, 100 * 22050 * 4 / 1000 - 4);  // 100 ms of 16-bit stereo
    EXPECT_LE(afterSleep, 12288);
    EXPECT_EQ(p.lines[6].find("fragments=" + std::to_string(afterSleep / 256) + " "), 11u) << p.lines[6];
    EXPECT_EQ(p.lines[7], "space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288");  // ran empty
    EXPECT_EQ(p.lines[8], "write:4096 -> 4096");
    // the non-blocking write takes what fits: what the 4096 bytes before it left free, and what played since
    int taken = 0;
    ASSERT_EQ(sscanf(p.lines[9].c_str(), "timed-write:12288 -> %d", &taken), 1) << p.lines[9];
    EXPECT_GE(taken, 8192);
    EXPECT_LT(taken, 12288);
    bool underrun = false;
    for (const auto& line : p.log)
        underrun = underrun || line.rfind("underrun ", 0) == 0;
    EXPECT_TRUE(underrun) << "the empty device is logged when playing resumes";
}

// Each underrun says how long the device stood empty, from when, and where in the capture the gap lies: the
// runs between are exactly as long as their bytes play, and the frames exactly those written before.
TEST(DspStandin, UnderrunsSayWhenAndWhere) {
    TempDir dir;
    std::string log = dir.file("dsp.log");
    // 4096 bytes play in 46.4 ms, 8192 in 92.9 ms (16-bit stereo at 22050 Hz).
    ProgramResult r = runProgram(
        DSP_PROBE_PATH,
        join({"dsp_probe"}, join(kServerSetup, {"sleep:200", "write:4096", "sleep:150", "write:8192",
                                                "sleep:300", "write:4096", "write:4096", "close"})),
        dspStandinEnv(dir.file("capture.wav"), log));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<DspUnderrun> u = dspStandinUnderruns(log);
    ASSERT_EQ(u.size(), 2u) << readFile(log);
    EXPECT_EQ(u[0].frame, 1024);
    EXPECT_EQ(u[1].frame, 3072);
    // Lower bounds for what the sleeps give; a loaded machine only makes them longer.
    EXPECT_GE(u[0].atMs, 200 + 46 - 1);
    EXPECT_GE(u[0].ms, 150 - 47 - 1);
    EXPECT_GE(u[1].ms, 300 - 93 - 1);
    // The second run lasted what its 8192 bytes play, whatever the sleeps took.
    EXPECT_NEAR(u[1].atMs - (u[0].atMs + u[0].ms), 93, 2);
}

// A late start holds the first run back: until then nothing drains, then it plays as usual.
TEST(DspStandin, LateStartHoldsTheFirstRunBack) {
    TempDir dir;
    Probe p = probe(dir, join(kServerSetup, {"write:8192", "sleep:100", "space", "sleep:1100", "space"}),
                    {"DSP_STANDIN_LATESTART=1000"});
    ASSERT_EQ(p.lines.size(), 8u);
    EXPECT_EQ(spaceBytes(p.lines[6]), 4096) << "nothing played in the first 100 ms";
    EXPECT_EQ(p.lines[7], "space -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288")
        << "8192 bytes play in 93 ms, well within the 200 ms after the start";
    EXPECT_NE(std::find(p.log.begin(), p.log.end(), "late start 1000 ms"), p.log.end());
}

TEST(DspStandin, BlockingWriteWaitsForRoom) {
    TempDir dir;
    Probe p = probe(dir, {"open-block", "frag:0x300008", "fmt:16", "stereo:2", "speed:22050", "write:12288",
                          "timed-write:4096"});
    ASSERT_EQ(p.lines.size(), 7u);
    long long us = 0;
    ASSERT_EQ(sscanf(p.lines[6].c_str(), "timed-write:4096 -> 4096 us=%lld", &us), 1) << p.lines[6];
    EXPECT_GE(us, 40000) << "4096 bytes take 46 ms to play";
}

TEST(DspStandin, CaptureHoldsWhatTheDeviceTook) {
    TempDir dir;
    std::string capture = dir.file("capture.wav");
    // ended without closing: the header is valid all the same
    Probe p = probe(dir, join(kServerSetup, {"write:4096", "write:10000", "fork-write:4096"}),
                    {"DSP_STANDIN_NODRAIN=1"}, capture);
    EXPECT_EQ(p.lines.back(), "fork-write:4096 -> child wrote all");
    DspCapture got = readDspCapture(capture);
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.rate, 22050);
    EXPECT_EQ(got.bits, 16);
    // 4096 bytes, then the 8192 that fitted; the child's bytes went to its own descriptor, not the device
    std::string bytes = readFile(capture).substr(44);
    ASSERT_EQ(bytes.size(), 4096u + 8192u);
    for (size_t k = 0; k < bytes.size(); k++) {
        size_t i = k < 4096 ? k : k - 4096;
        ASSERT_EQ(static_cast<unsigned char>(bytes[k]), static_cast<unsigned char>(i * 7)) << k;
    }
    // an opened, unused device leaves an empty but valid capture
    p = probe(dir, {"open", "close"}, {}, capture);
    got = readDspCapture(capture);
    EXPECT_TRUE(got.valid);
    EXPECT_TRUE(got.samples.empty());
}

TEST(DspStandin, EverythingElsePassesThrough) {
    TempDir dir;
    std::string other = dir.file("other");
    Probe p = probe(dir, {"file:" + other, "pipe-ioctl", "open", "close", "space", "write:4"});
    EXPECT_EQ(p.lines,
              (std::vector<std::string>{"file:" + other + " -> 5", "pipe-ioctl -> -1 ENOTTY", "open -> fd",
                                        "close -> 0", "space -> -1 EBADF", "write:4 -> -1 EBADF"}));
    EXPECT_EQ(readFile(other), "hello");
    // nothing but the device's own steps is logged
    EXPECT_EQ(p.log.size(), 2u);
}

}  // namespace
