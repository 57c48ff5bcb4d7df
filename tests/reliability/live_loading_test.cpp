// Loading in the live way through the real server on the device stand-in: a slot whose conversion cannot go
// on (its converter waits for the writer of a FIFO) takes every command sent for it without holding the
// queue, and its last level and switch act once its sound is there; a long file is answered while its
// converter still runs, and its start is heard.
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_measure.h"
#include "launched_server.h"
#include "sound_make.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

// True when the queue is empty within 10 s (liveness only: the server takes commands as they come).
bool queueDrains(int queue) {
    for (int i = 0; i < 2000; i++) {
        if (queueDepth(queue) == 0)
            return true;
        sleepMs(5);
    }
    return false;
}

// The converter processes the server has running now, started by any of its threads.
int serverChildren(pid_t server) {
    int count = 0;
    std::string tasks = "/proc/" + std::to_string(server) + "/task";
    DIR* dir = opendir(tasks.c_str());
    while (dirent* task = dir ? readdir(dir) : nullptr) {
        if (task->d_name[0] == '.')
            continue;
        std::string list = readFile(tasks + "/" + task->d_name + "/children");
        int pid, used = 0;
        const char* at = list.c_str();
        while (sscanf(at, "%d%n", &pid, &used) == 1) {
            count++;
            at += used;
        }
    }
    if (dir)
        closedir(dir);
    return count;
}

// The loudest level of a tone of hz over windows of the capture from frame from on.
double loudestTone(const Stereo& played, size_t from, double hz) {
    double loudest = 0;
    const size_t window = static_cast<size_t>(played.rate) / 20;
    for (size_t at = from; at + window <= played.left.size(); at += window / 2)
        loudest = std::max(loudest, toneLevel(played.left, at, at + window, hz, played.rate));
    return loudest;
}

class LiveLoading : public ::testing::Test {
   protected:
    TempDir dir;
    LaunchedServer server;
    // The commands are sent as they are, by the test: the server is asked for the live way directly.
    void SetUp() override {
        ASSERT_TRUE(server.start({std::string("LAUNCH_ARGUMENT=") + SOUND_LIVE_OPTION}))
            << server.client.error << "\n"
            << server.output();
        ASSERT_NE(server.output().find(SOUND_SAYS_LIVE), std::string::npos) << server.output();
    }
};

// A burst of levels for the slot whose conversion waits, far more than the queue holds: every one is taken
// while the registration is still unanswered, and the last level and the switch act on the new sound.
TEST_F(LiveLoading, CommandsForAConvertingSlotNeverHoldTheQueue) {
    std::string tone = dir.file("tone.wav");
    ASSERT_TRUE(soxMake(tone, soxFormat(44100, 2), {"synth", "1", "sine", "1500", "gain", "-6"}));
    std::string fifo = dir.file("held.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    ASSERT_TRUE(server.send("REGS " + fifo + " 1 1 1.0 0 0"));
    for (int i = 0; i < 2000; i++)
        ASSERT_TRUE(server.send("AMPL 1 0." + std::to_string(10 + i % 80) + " 0.5 0")) << "send " << i;
    ASSERT_TRUE(server.send("ACTV 1 1"));
    ASSERT_TRUE(server.send("AMPL 1 0.98 0.5 0"));
    EXPECT_TRUE(queueDrains(server.client.commandQueue)) << "the commands for the converting slot wait";
    EXPECT_EQ(server.reply(0).rfind("<none", 0), 0u) << "answered before the converter could read its file";

    // The writer comes: the converter reads the sound, and the registration is answered.
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    std::string bytes = readFile(tone);
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(writer);
    EXPECT_EQ(server.reply(), "REGS 1 1.000000");
    // Played on by the kept switch at the kept level, with nothing more sent.
    sleepMs(600);
    EXPECT_EQ(server.quit(), 0);
    Stereo played = loadCapture(server.capturePath);
    ASSERT_FALSE(played.left.empty());
    EXPECT_GT(loudestTone(played, 0, 1500), 0.3) << "the kept level and switch did not reach the new sound";
}

// Ten minutes of FLAC: answered with its length while its converter still runs, and heard from its start.
TEST_F(LiveLoading, ALongFileIsAnsweredWhileItsConverterRuns) {
    std::string flac = dir.file("long.flac");
    ASSERT_TRUE(soxMake(flac, {"-r", "44100", "-c", "2"}, {"synth", "600", "sine", "700", "gain", "-6"}));
    ASSERT_TRUE(server.send("REGS " + flac + " 2 0 1.0 0 0"));
    std::string answer = server.reply();
    int converting = serverChildren(server.client.serverPid);
    EXPECT_EQ(answer, "REGS 2 600.000000");
    EXPECT_GE(converting, 1) << "answered only once the converter had ended";
    ASSERT_TRUE(server.send("AMPL 2 0.98 0.5 0"));
    ASSERT_TRUE(server.send("ACTV 2 1"));
    sleepMs(500);
    EXPECT_EQ(server.quit(), 0);
    Stereo played = loadCapture(server.capturePath);
    ASSERT_FALSE(played.left.empty());
    EXPECT_GT(loudestTone(played, 0, 700), 0.3) << "the start of the sound was not heard";
}

}  // namespace
