// The server while a converter runs, on the device stand-in with a converter of the test's own that waits to
// be released: what it takes meanwhile, what it holds back until the registration has answered, and in
// which order the held commands then act.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_clock.h"
#include "sound_protocol.h"
#include "test_support.h"
#include "tone_measure.h"
#include "wav_writer.h"

namespace {

// A converter that copies its input, already 22050 Hz 16-bit stereo, to the output; an input whose name holds
// "held" is copied only once the test has created the release file, after saying it has started.
struct HeldConversion {
    TempDir dir;
    std::string started = dir.file("started");
    std::string release = dir.file("release");
    StandinConverter converter{"case \"$1\" in *held*) touch '" + started + "'; while [ ! -e '" + release +
                               "' ]; do sleep 0.005; done;; esac; cat \"$1\" > \"$out\""};

    // True once the held conversion has started, within 10 s.
    bool waitStarted() const {
        for (int i = 0; i < 2000; i++) {
            if (access(started.c_str(), F_OK) == 0)
                return true;
            sleepMs(5);
        }
        return false;
    }
    void letEnd() const {
        writeFile(release, "");
    }
};

// A second of a sine at hz, at half of full scale, as the converter's output would be.
void writeTone(const std::string& path, double hz) {
    std::vector<int16_t> samples;
    for (int i = 0; i < 22050; i++) {
        int16_t v = static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * hz * i / 22050)));
        samples.push_back(v);
        samples.push_back(v);
    }
    ASSERT_TRUE(writeWav16Stereo(path, samples));
}

// True when the queue holds exactly depth commands within 5 s (the server takes them as they come).
bool queueReaches(int queue, int depth) {
    for (int i = 0; i < 1000; i++) {
        if (queueDepth(queue) == depth)
            return true;
        sleepMs(5);
    }
    return false;
}

class ConversionOrder : public ::testing::Test {
   protected:
    HeldConversion conversion;
    LaunchedServer server;
    std::string tone = conversion.dir.file("tone.wav");
    std::string held = conversion.dir.file("held.wav");

    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        writeTone(tone, 500);
        writeTone(held, 1500);
        ASSERT_TRUE(server.start({conversion.converter.bind()})) << server.client.error;
    }
    // Slot 0 registered, looping, switched on at the file's own level and played for a few blocks.
    void playTone() {
        ASSERT_EQ(server.regs(tone + " 0 1 1.0 0 0"), "REGS 0 1.000000");
        ASSERT_TRUE(server.send("ACTV 0 1"));
        server.drive(0, "0.98", "0.5", 10);
    }
    void startHeld(int slot) {
        ASSERT_TRUE(server.send("REGS " + held + " " + std::to_string(slot) + " 0 1.0 0 0"));
        ASSERT_TRUE(conversion.waitStarted()) << "the converter did not start";
    }
    size_t writes() const {
        return dspStandinWrites(server.logPath).size();
    }
};

// The other slots are steered and heard while the converter is provably still held: their commands are
// taken off the queue, and blocks reach the device, also with no command at all.
TEST_F(ConversionOrder, OtherSlotsAreTakenAndFedWhileTheConverterRuns) {
    playTone();
    startHeld(1);
    // The tone fades out within a second of its last level, and a converter (ten steps nicer than the
    // server) may take that long to start on a busy machine: one level, taken while the converter is held,
    // and then no command at all.
    ASSERT_TRUE(server.send("AMPL 0 0.98 0.5 0"));
    EXPECT_TRUE(queueReaches(server.client.commandQueue, 0)) << "the level for another slot waits";
    size_t before = writes();
    sleepMs(300);
    EXPECT_GT(writes(), before + 2) << "no block was rendered while the converter ran";
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(server.send("AMPL 0 0.98 0.5 0"));
    ASSERT_TRUE(server.send("ACTV 3 1"));
    ASSERT_TRUE(server.send("AMPL 127 0.5 0.5 0"));
    EXPECT_TRUE(queueReaches(server.client.commandQueue, 0)) << "the commands for other slots wait";
    // Switched off, the tone is no longer fed: the device runs empty, as it does between commands.
    ASSERT_TRUE(server.send("ACTV 0 0"));
    EXPECT_TRUE(queueReaches(server.client.commandQueue, 0));
    sleepMs(50);
    size_t off = writes();
    sleepMs(300);
    EXPECT_EQ(writes(), off) << "blocks rendered for a slot switched off";
    EXPECT_EQ(server.reply(100).rfind("<none", 0), 0u) << "answered before the converter ended";
    conversion.letEnd();
    EXPECT_EQ(server.reply(), "REGS 1 1.000000");
    EXPECT_EQ(server.quit(), 0);
}

// A command for the slot being converted waits, and everything sent after it: once answered, the held
// "AMPL" sets the new source, so the sound switched on next plays at that level from its first block.
TEST_F(ConversionOrder, CommandForTheConvertedSlotActsAfterTheReply) {
    playTone();
    startHeld(1);
    ASSERT_TRUE(server.send("AMPL 1 0.98 0.5 0"));
    ASSERT_TRUE(server.send("ACTV 1 1"));
    ASSERT_TRUE(server.send("ACTV 0 0"));
    // Nothing after the first is taken, the switch of the other slot included.
    sleepMs(100);
    EXPECT_GE(queueDepth(server.client.commandQueue), 2) << "a command taken past the held one";
    conversion.letEnd();
    EXPECT_EQ(server.reply(), "REGS 1 1.000000");
    server.drive(3, "0", "0.5", 20);
    EXPECT_EQ(server.quit(), 0);

    Stereo played = loadCapture(server.capturePath);
    ASSERT_FALSE(played.left.empty());
    // The new sound: its first block at the level the held "AMPL" gave (half of full scale), then lowered.
    double loudest = 0;
    for (size_t at = 0; at + 1024 <= played.left.size(); at += 512)
        loudest = std::max(loudest, toneLevel(played.left, at, at + 1024, 1500, 22050));
    EXPECT_GT(loudest, 0.4) << "the held AMPL did not reach the new source";
}

// "QUIT" during a conversion ends the server only after the registration's reply.
TEST_F(ConversionOrder, QuitDuringAConversionEndsAfterTheReply) {
    playTone();
    startHeld(1);
    ASSERT_TRUE(server.send("QUIT"));
    EXPECT_EQ(server.waitExit(300), -1) << "ended while the converter ran";
    conversion.letEnd();
    EXPECT_EQ(server.reply(), "REGS 1 1.000000");
    EXPECT_EQ(server.waitExit(10000), 0);
}

// Every converter runs ten steps nicer than the server (the system stops at 19), in either way of playing: a
// conversion of minutes of sound takes a processor for seconds, and on a machine of two the server must still
// feed the device.
TEST(ConversionPriority, TheConverterRunsNicerThanTheServer) {
    SKIP_WITHOUT_NAMESPACES();
    TempDir dir;
    std::string said = dir.file("nice"), tone = dir.file("tone.wav");
    StandinConverter converter{"nice -- > '" + said + "'; cat \"$1\" > \"$out\""};
    writeTone(tone, 500);
    for (const char* way : {"exact", "live"}) {
        SCOPED_TRACE(way);
        unlink(said.c_str());
        std::vector<std::string> launch = {converter.bind()};
        if (std::string(way) == "live")
            launch.push_back(std::string("LAUNCH_ARGUMENT=") + SOUND_LIVE_OPTION);
        LaunchedServer server;
        ASSERT_TRUE(server.start(launch)) << server.client.error;
        errno = 0;
        int serverNice = getpriority(PRIO_PROCESS, server.client.serverPid);
        ASSERT_EQ(errno, 0) << strerror(errno);
        ASSERT_EQ(server.regs(tone + " 0 0 1.0 0 0"), "REGS 0 1.000000") << server.output();
        std::string niceSaid = readFile(said);
        ASSERT_FALSE(niceSaid.empty()) << "the converter did not say its nice value";
        // At least ten steps below the server's main thread (a converter may be started by a thread of
        // lower priority than it).
        EXPECT_GE(atoi(niceSaid.c_str()), std::min(serverNice + 10, 19))
            << "the converter runs at nice " << niceSaid << ", the server at " << serverNice;
        EXPECT_EQ(server.quit(), 0);
    }
}

}  // namespace
