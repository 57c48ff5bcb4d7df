// Opening the device and pacing the output, on the "/dev/dsp" stand-in: the open sequence and its failure
// messages through the real server, pacing and lost bytes through a program that drives the output path,
// and a real-time run whose capture must be the looping source without a gap.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "dsp_standin_env.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

const std::string kNoQueue = "SoundServer: no IPC queue available\n";
const std::string kOpenProblem =
    "Zuvelon::SoundEngine::open /dev/dsp problem (is something else using it?)\n";
const std::string kFragment = "ioctl set fragment problem\n";
const std::string kSpace = "error, SNDCTL_DSP_GETOSPACE\n";
const std::string kBits = "unable to set DSP bit size to 16\n";
const std::string kStereo = "unable to set mono/stereo mode to 2\n";
const std::string kRate = "unable to set DSP sampling rate to 22050\n";

// Amplitude 98 at balance 50 passes samples through unchanged.
constexpr int kUnitAmplitude = 98;

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

// The first word of every log line: which requests reached the device, in order.
std::vector<std::string> requestNames(const std::vector<std::string>& log) {
    std::vector<std::string> names;
    for (const auto& line : log)
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// Interleaved frames k = 0..frames-1 with left k + 1 and right -(k + 1).
std::vector<int16_t> ramp(int frames) {
    std::vector<int16_t> s;
    for (int k = 0; k < frames; k++) {
        s.push_back(static_cast<int16_t>(k % 30000 + 1));
        s.push_back(static_cast<int16_t>(-(k % 30000 + 1)));
    }
    return s;
}

struct OpenCase {
    const char* fail;
    std::string messages;
    std::vector<std::string> requests;  // reaching the stand-in; later steps run on -1
};

// A key whose queue pair was just free: a server started with it finds no queue and ends at once.
static int unusedQueueKey() {
    SoundClient gone;
    client_init(&gone);
    if (client_create_queues(&gone, 0) != 0)
        return -1;
    int key = gone.key;
    client_remove_queues(&gone);
    return key;
}

TEST(DeviceOpen, EachFailingStepAndWhatFollows) {
    int freeKey = unusedQueueKey();
    ASSERT_GT(freeKey, 0) << "no free pair of queue keys";
    const std::vector<std::string> all = {"open", "SETFRAGMENT", "GETOSPACE", "SETFMT", "STEREO", "SPEED"};
    const OpenCase cases[] = {
        {"", "", all},
        {"open", kOpenProblem, {"open"}},
        {"SETFRAGMENT", kFragment, {"open", "SETFRAGMENT"}},
        {"GETOSPACE", kSpace + kBits + kStereo + kRate, {"open", "SETFRAGMENT", "GETOSPACE"}},
        {"SETFMT", kBits + kStereo + kRate, {"open", "SETFRAGMENT", "GETOSPACE", "SETFMT"}},
        {"STEREO", kStereo + kRate, {"open", "SETFRAGMENT", "GETOSPACE", "SETFMT", "STEREO"}},
        {"SPEED", kRate, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("failing: ") + c.fail);
        TempDir dir;
        std::string log = dir.file("dsp.log");
        // The server opens the device before it looks for the queues, then stops for want of them.
        ProgramResult r = runProgram(SOUND_SERVER_PATH, {"INIT " + std::to_string(freeKey)},
                                     dspStandinEnv("", log, {std::string("DSP_STANDIN_FAIL=") + c.fail}));
        EXPECT_EQ(r.output, c.messages + kNoQueue);
        EXPECT_EQ(exitCode(r.status), 1);
        std::vector<std::string> lines = dspStandinLog(log);
        EXPECT_EQ(requestNames(lines), c.requests);
        if (*c.fail == '\0' && lines.size() == 6) {
            // the arguments, in order: flags, fragment request, then format, channel count 2 and rate by
            // address
            char flags[64];
            snprintf(flags, sizeof flags, "open /dev/dsp flags=%#x -> ", O_WRONLY | O_NONBLOCK);
            EXPECT_EQ(lines[0].rfind(flags, 0), 0u) << lines[0];
            EXPECT_EQ(lines[1], "SETFRAGMENT 0x300008 -> 0 fragments=48 size=256");
            EXPECT_EQ(lines[2], "GETOSPACE -> 0 fragments=48 fragstotal=48 fragsize=256 bytes=12288");
            EXPECT_EQ(lines[3], "SETFMT 16 -> 0 16");
            EXPECT_EQ(lines[4], "STEREO 2 -> 0 1");
            EXPECT_EQ(lines[5], "SPEED 22050 -> 0 22050");
        }
    }
}

// The marker that the server sets for itself when it starts anew under an emulation, set by hand on the
// device stand-in with no emulation loaded: nothing announces an emulation, and the fragments asked for are
// the server's own.
TEST(DeviceOpen, EmulationMarkerSetByHandIsNotBelieved) {
    int freeKey = unusedQueueKey();
    ASSERT_GT(freeKey, 0) << "no free pair of queue keys";
    for (const char* marker : {"pulse", "alsa", "alsa:1", "pulse:1:stalled"}) {
        SCOPED_TRACE(marker);
        TempDir dir;
        std::string log = dir.file("dsp.log");
        std::vector<std::string> env = dspStandinEnv("", log);
        env.push_back(std::string("ZUVELON_SOUND_EMULATION=") + marker);
        ProgramResult r = runProgram(SOUND_SERVER_PATH, {"INIT " + std::to_string(freeKey)}, env);
        EXPECT_EQ(r.output, kNoQueue);
        std::vector<std::string> lines = dspStandinLog(log);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "SETFRAGMENT 0x300008 -> 0 fragments=48 size=256");
    }
}

// One line of the driver's output.
struct CallState {
    int fd = 0;
    int first = 0;
    int free = 0;
    int amplitude = 0;
    int remaining = 0;
};

struct DriverRun {
    ProgramResult result;
    std::vector<CallState> calls;
    std::string messages;  // lines that are not the driver's own
    long long elapsedUs = 0;
    std::vector<std::string> log;
};

DriverRun runDriver(const TempDir& dir, const std::string& wav, bool loop, int amplitude, bool refresh,
                    int calls, int intervalUs, const std::vector<std::string>& script,
                    const std::string& capture = "") {
    DriverRun run;
    std::string log = dir.file("dsp.log");
    remove(log.c_str());
    run.result = runProgram(OUTPUT_DRIVER_PATH,
                            {"output_driver", wav, loop ? "1" : "0", std::to_string(amplitude),
                             refresh ? "1" : "0", std::to_string(calls), std::to_string(intervalUs)},
                            dspStandinEnv(capture, log, script), 120000);
    std::istringstream in(run.result.output);
    std::string line;
    while (std::getline(in, line)) {
        CallState s;
        int n;
        if (sscanf(line.c_str(), "call %d fd=%d first=%d free=%d amplitude=%d remaining=%d", &n, &s.fd,
                   &s.first, &s.free, &s.amplitude, &s.remaining) == 6)
            run.calls.push_back(s);
        else if (sscanf(line.c_str(), "elapsed_us %lld", &run.elapsedUs) != 1)
            run.messages += line + "\n";
    }
    run.log = dspStandinLog(log);
    return run;
}

// The device's write lines, in order.
std::vector<std::string> writeLines(const std::vector<std::string>& log) {
    std::vector<std::string> writes;
    for (const auto& line : log)
        if (line.rfind("write ", 0) == 0)
            writes.push_back(line);
    return writes;
}

// What the device saw after opening: "W<size>" per write, "G" per free-space answer, "G!" per refusal.
std::string deviceTrace(const std::vector<std::string>& log) {
    std::string trace;
    for (size_t i = 6; i < log.size(); i++) {
        const std::string& line = log[i];
        std::string token;
        if (line.rfind("write ", 0) == 0)
            token = "W" + std::to_string(atoi(line.c_str() + 6));
        else if (line.rfind("GETOSPACE -> -1", 0) == 0)
            token = "G!";
        else if (line.rfind("GETOSPACE", 0) == 0)
            token = "G";
        else
            token = line;
        trace += (trace.empty() ? "" : " ") + token;
    }
    return trace;
}

struct PacingCase {
    const char* name;
    std::vector<std::string> script;
    std::string messages;
    std::vector<int> amplitudes;  // after each call, from 100: a rendered block lowers it by 5
    std::string trace;
};

TEST(Pacing, RendersByTheBacklogMeasuredLastTime) {
    TempDir dir;
    std::string wav = dir.file("sound0.wav");
    ASSERT_TRUE(writeWav16Stereo(wav, ramp(22050)));
    const PacingCase cases[] = {
        {"first call renders whatever the device reports",
         {"DSP_STANDIN_SPACE=12288,0"},
         "",
         {95, 95, 95},
         "W4096 G G G"},
        {"even with no free space at opening",
         {"DSP_STANDIN_SPACE=0"},
         "",
         {95, 90, 85},
         "W4096 G W4096 G W4096 G"},
        {"backlog of 8192 renders",
         {"DSP_STANDIN_SPACE=12288,4096"},
         "",
         {95, 90, 85},
         "W4096 G W4096 G W4096 G"},
        {"backlog of 8193 does not", {"DSP_STANDIN_SPACE=12288,4095,4094"}, "", {95, 95, 95}, "W4096 G G G"},
        {"negative backlog renders",
         {"DSP_STANDIN_SPACE=12288,20000"},
         "",
         {95, 90, 85},
         "W4096 G W4096 G W4096 G"},
        {"the decision uses the previous measurement",
         {"DSP_STANDIN_SPACE=12288,4095,12288,4095"},
         "",
         {95, 95, 90, 90},
         "W4096 G G W4096 G G"},
        {"failed measurement silences the rest of the run",
         {"DSP_STANDIN_SPACE=12288", "DSP_STANDIN_FAIL=GETOSPACE@3"},
         kSpace,
         {95, 90, 90, 90},
         "W4096 G W4096 G!"},
        {"no device: nothing renders or decays",
         {"DSP_STANDIN_FAIL=open"},
         kOpenProblem,
         {100, 100, 100},
         ""},
        {"device refused at opening", {"DSP_STANDIN_FAIL=SPEED"}, kRate, {100, 100}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = static_cast<int>(c.amplitudes.size());
        DriverRun run = runDriver(dir, wav, true, 100, false, calls, 0, c.script);
        EXPECT_EQ(exitCode(run.result.status), 0) << run.result.output;
        EXPECT_EQ(run.messages, c.messages);
        ASSERT_EQ(run.calls.size(), c.amplitudes.size()) << run.result.output;
        for (int i = 0; i < calls; i++) {
            EXPECT_EQ(run.calls[static_cast<size_t>(i)].amplitude, c.amplitudes[static_cast<size_t>(i)]) << i;
            // the source advances by exactly the blocks rendered
            int blocks = (100 - c.amplitudes[static_cast<size_t>(i)]) / 5;
            int remaining = run.calls[static_cast<size_t>(i)].remaining;
            EXPECT_EQ(remaining, blocks == 0 ? -20000 : 88200 - 4096 * blocks) << i;
        }
        if (!run.log.empty() && run.log[0].find("-> -1") == std::string::npos) {
            EXPECT_EQ(deviceTrace(run.log), c.trace);
        }
    }
}

TEST(Pacing, FreeSpaceIsRefreshedEvenWithoutRendering) {
    TempDir dir;
    std::string wav = dir.file("sound0.wav");
    ASSERT_TRUE(writeWav16Stereo(wav, ramp(5000)));
    DriverRun run = runDriver(dir, wav, true, 100, false, 3, 0, {"DSP_STANDIN_SPACE=12288,4095,4094,1"});
    ASSERT_EQ(run.calls.size(), 3u);
    EXPECT_EQ(run.calls[0].first, 0);
    EXPECT_EQ(run.calls[0].free, 4095);
    EXPECT_EQ(run.calls[1].free, 4094);
    EXPECT_EQ(run.calls[2].free, 1);
}

// What a short write does not take is lost: the next block starts with fresh samples.
TEST(Pacing, ShortWritesLoseTheRestOfTheBlock) {
    TempDir dir;
    std::string wav = dir.file("sound0.wav");
    std::vector<int16_t> data = ramp(10000);
    ASSERT_TRUE(writeWav16Stereo(wav, data));
    std::string capture = dir.file("capture.wav");
    DriverRun run = runDriver(dir, wav, true, kUnitAmplitude, true, 3, 0,
                              {"DSP_STANDIN_SPACE=12288", "DSP_STANDIN_WRITE=short"}, capture);
    EXPECT_EQ(exitCode(run.result.status), 0) << run.result.output;
    std::vector<std::string> writes = writeLines(run.log);
    EXPECT_EQ(writes, std::vector<std::string>(3, "write 4096 -> 2048"));
    DspCapture got = readDspCapture(capture);
    ASSERT_TRUE(got.valid);
    std::vector<int16_t> expected;
    for (int b = 0; b < 3; b++)
        expected.insert(expected.end(), data.begin() + 2048 * b, data.begin() + 2048 * b + 1024);
    EXPECT_EQ(got.samples, expected);
}

// A block the device refuses whole although its free space said there was room, as an emulation does whose
// own thread has fallen behind, is offered again at the next calls, before anything new is mixed, and heard
// once taken: the sound goes on where it was, nothing of it skipped.
TEST(Pacing, RefusedBlockIsOfferedAgainAndHeard) {
    TempDir dir;
    std::string wav = dir.file("sound0.wav");
    std::vector<int16_t> data = ramp(10000);
    ASSERT_TRUE(writeWav16Stereo(wav, data));
    std::string capture = dir.file("capture.wav");
    DriverRun run =
        runDriver(dir, wav, true, kUnitAmplitude, true, 6, 0,
                  {"DSP_STANDIN_SPACE=12288", "DSP_STANDIN_FAIL=write@2,write@3,write@4"}, capture);
    EXPECT_EQ(exitCode(run.result.status), 0) << run.result.output;
    std::vector<std::string> writes = writeLines(run.log);
    const std::string taken = "write 4096 -> 4096", refused = "write 4096 -> -1 EAGAIN (scripted)";
    EXPECT_EQ(writes, (std::vector<std::string>{taken, refused, refused, refused, taken, taken}));
    ASSERT_EQ(run.calls.size(), 6u);
    for (int call = 1; call <= 3; call++)
        EXPECT_EQ(run.calls[call].remaining, run.calls[1].remaining)
            << "call " << call << " mixed a new block";
    DspCapture got = readDspCapture(capture);
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(got.samples, std::vector<int16_t>(data.begin(), data.begin() + 3 * 2048));
}

// Steady calls, far more often than one per block, on the real-time device model: the device never runs
// dry, every block fits whole, and the capture is the looping source from its start without a gap.
TEST(Pacing, RealTimeRunIsGapFree) {
    TempDir dir;
    std::string wav = dir.file("sound0.wav");
    // 1100 frames: the loop point falls at a different place in every block.
    std::vector<int16_t> data = ramp(1100);
    ASSERT_TRUE(writeWav16Stereo(wav, data));
    std::string capture = dir.file("capture.wav");
    DriverRun run = runDriver(dir, wav, true, kUnitAmplitude, true, 300, 5000, {}, capture);
    EXPECT_EQ(exitCode(run.result.status), 0) << run.result.output;
    EXPECT_EQ(run.messages, "");
    int writes = 0;
    for (const auto& line : run.log) {
        EXPECT_EQ(line.rfind("underrun", 0), std::string::npos) << line;
        if (line.rfind("write ", 0) == 0) {
            EXPECT_EQ(line, "write 4096 -> 4096");
            writes++;
        }
    }
    // Three blocks at once fill the device; after that it takes no more than it has played.
    double playedBlocks = static_cast<double>(run.elapsedUs) * 22050 * 4 / 1e6 / 4096;
    EXPECT_GE(writes, 3);
    EXPECT_LE(writes, playedBlocks + 4) << run.elapsedUs;
    EXPECT_GE(writes, playedBlocks - 1) << "calls fell behind the device";
    DspCapture got = readDspCapture(capture);
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.rate, 22050);
    EXPECT_EQ(got.bits, 16);
    ASSERT_EQ(got.samples.size(), static_cast<size_t>(writes) * 2048);
    for (size_t i = 0; i < got.samples.size(); i++)
        ASSERT_EQ(got.samples[i], data[i % data.size()]) << "sample " << i;
}

}  // namespace
