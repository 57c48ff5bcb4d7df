// The dispatcher in-process: commands placed into msg as a receive would leave them, replies taken from a
// private queue, conversions by the real /usr/bin/sox. Slots 60..79 belong to these tests.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/msg.h>
#include <unistd.h>

#include "control/command_dispatcher.h"
#include "control/message_channel.h"
#include "control/server_reset.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "test_support.h"
#include "sound_make.h"

namespace {

// Feeds command texts to processCommand without a running server and checks both its replies and
// the global slot tables it changes. A test makes its sound files with makeSound, sends text
// through dispatch, and compares the returned reply, the printed output in lastOutput and the
// entries of sources, registered, looping, active and maxSource. Those tables are process-wide, so
// the fixture resets them before and after each test. Within one test nothing is reset between
// commands, and later expectations often rest on what earlier commands left behind.
struct Dispatcher : testing::Test {
    TempDir dir;
    std::string lastOutput;

    void SetUp() override {
        replyQueue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(replyQueue, 0);
        // No command queue: nothing can arrive while a conversion runs.
        commandQueue = -1;
        serverReset();
    }
    void TearDown() override {
        // A System V queue outlives the process that made it, so without this removal each test
        // would leave one behind in the system.
        msgctl(replyQueue, IPC_RMID, nullptr);
        serverReset();
    }

    // Places bytes into msg as a receive of that many bytes would, runs the dispatcher and returns its reply,
    // or "" when it sent none. The server's messages land in lastOutput.
    std::string dispatchBytes(const void* bytes, int count) {
        // Clears what an earlier, longer command left behind the new bytes. The copy below has no
        // bound of its own, so count must not exceed the size of msg.mtext.
        memset(msg.mtext, 0, sizeof msg.mtext);
        memcpy(msg.mtext, bytes, count);
        msg.mtype = 1;
        receivedBytes = count;
        testing::internal::CaptureStdout();
        processCommand();
        fflush(stdout);
        lastOutput = testing::internal::GetCapturedStdout();
        // msgrcv needs the long type first, and its size argument and result count only the bytes
        // of mtext.
        struct {
            long mtype;
            char mtext[256];
        } reply;
        // IPC_NOWAIT makes an empty queue return -1 at once. The dispatcher has already returned
        // here, so a missing reply means that none was sent, not that it is late.
        ssize_t n = msgrcv(replyQueue, &reply, sizeof reply.mtext, 0, IPC_NOWAIT);
        if (n < 0)
            return "";
        EXPECT_EQ(msgrcv(replyQueue, &reply, sizeof reply.mtext, 0, IPC_NOWAIT), -1) << "a second reply";
        // A reply may arrive without a terminating NUL, so its length is bounded by the n bytes
        // received.
        return std::string(reply.mtext, strnlen(reply.mtext, n));
    }
    // The count includes the terminating NUL, so "REG" arrives as four bytes, the last one zero.
    std::string dispatch(const std::string& text) {
        return dispatchBytes(text.c_str(), static_cast<int>(text.size() + 1));
    }

    // A 16-bit stereo sound of the given seconds at 22050 Hz, made by the converter itself.
    std::string makeSound(const std::string& name, const char* seconds) {
        std::string path = dir.file(name);
        std::string said;
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // stand in a function that returns a string. After a failure the path is still returned
        // and the REGS that follows fails too.
        EXPECT_TRUE(
            soxMake(path, soxFormat(22050, 2), {"synth", seconds, "sine", "440", "vol", "0.1"}, &said))
            << said;
        return path;
    }
};

// The count also takes in "." and "..", and the descriptor opendir itself holds. These add the
// same amount on each call, so only the difference between two calls means anything.
int openDescriptors() {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        count++;
    if (d)
        closedir(d);
    return count;
}

TEST_F(Dispatcher, RegistersTheExample) {
    std::string path = makeSound("b.wav", "2.0");
    // Starts below the slot to be registered, so that the later value of 60 shows REGS raising it.
    maxSource = 2;
    active[60] = 1;
    EXPECT_EQ(dispatch("REGS " + path + " 60 1 2.0 0 0"), "REGS 60 2.000000");
    ASSERT_NE(sources[60], nullptr) << lastOutput;
    const SoundSource* s = sources[60];
    EXPECT_EQ(registered[60], 1);
    EXPECT_EQ(looping[60], 1);
    EXPECT_EQ(active[60], 1) << "REGS leaves the switch alone";
    EXPECT_EQ(maxSource, 60);
    EXPECT_EQ(s->amplitude, 0);
    EXPECT_EQ(s->balance, 50);
    EXPECT_EQ(s->pitch, 2.0f);
    // Size and byte rate must agree with the seconds in the reply: 88200 / 44100 = 2.0.
    EXPECT_EQ(s->dataSize, 88200);
    EXPECT_EQ(sourceByteRate(s), 44100u);
    EXPECT_EQ(sourceBitsPerSample(s), 16);
    EXPECT_EQ(s->bytesRemaining, kNeverStarted);
    EXPECT_STREQ(sourceName, path.c_str());
}

TEST_F(Dispatcher, LoopFlagAndPitchAsRead) {
    std::string path = makeSound("c.wav", "0.5");
    EXPECT_EQ(dispatch("REGS " + path + " 61 7 -1 0 0"), "REGS 61 0.500000");
    ASSERT_NE(sources[61], nullptr) << lastOutput;
    EXPECT_EQ(looping[61], 7);
    EXPECT_EQ(sources[61]->pitch, 1.0f) << "a pitch below 0.01 becomes 1.0";
    // A comparison with NaN is false, so nan does not count as below 0.01 and is stored as read,
    // unlike the -1 before it. This second REGS also replaces the loop flag 7 with 0.
    EXPECT_EQ(dispatch("REGS " + path + " 61 0 nan 0 0"), "REGS 61 0.500000");
    EXPECT_EQ(looping[61], 0);
    EXPECT_TRUE(std::isnan(sources[61]->pitch));
}

struct RefusedCase {
    const char* what;
    std::string text;
    std::string reply;
    std::string output;
};

// The reply names the slot as far as it could be read: 62 when only later numbers are missing, 128
// although it is out of range, -1 when no slot was read. The seconds are 1.000000 in each case.
// Output is compared whole, so an attempt to open the file would show as an additional "open
// problem" message.
TEST_F(Dispatcher, MalformedOrOutOfRangeRegsChangesNothing) {
    const RefusedCase cases[] = {
        {"no numbers", "REGS /x/y.wav", "REGS -1 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS /x/y.wav\n"},
        {"slot only", "REGS /x/y.wav 62", "REGS 62 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS /x/y.wav 62\n"},
        {"four numbers", "REGS /x/y.wav 62 0 1 0", "REGS 62 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS /x/y.wav 62 0 1 0\n"},
        {"word in place of the slot", "REGS /x/y.wav six 0 1 0 0", "REGS -1 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS /x/y.wav six 0 1 0 0\n"},
        {"bare word", "REGS", "REGS -1 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS\n"},
        // A client's text never ends the complaint's line nor makes one of its own.
        {"a line forged after a newline", "REGS /x/y.wav\nSoundServer:open problem for:\n\t /etc/passwd",
         "REGS -1 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS "
         "/x/y.wav\\nSoundServer:open problem for:\\n\\t /etc/passwd\n"},
        {"escapes, a carriage return and a backslash", "REGS /a\x1b[2J\r\\b \x7f", "REGS -1 1.000000",
         "SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS /a\\x1b[2J\\r\\\\b "
         "\\x7f\n"},
        {"slot 128", "REGS /x/y.wav 128 1 1 0 0", "REGS 128 1.000000",
         "SoundServer:slot 128 outside 0..127, nothing registered for:\n\t /x/y.wav\n"},
        {"slot -1", "REGS /x/y.wav -1 1 1 0 0", "REGS -1 1.000000",
         "SoundServer:slot -1 outside 0..127, nothing registered for:\n\t /x/y.wav\n"},
        {"slot INT_MIN", "REGS /x/y.wav -2147483648 1 1 0 0", "REGS -2147483648 1.000000",
         "SoundServer:slot -2147483648 outside 0..127, nothing registered for:\n\t /x/y.wav\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(c.text), c.reply) << c.what;
        EXPECT_EQ(lastOutput, c.output) << c.what;
        // Stays at its value after a reset, whereas a well-formed REGS whose file cannot be opened
        // does raise it.
        EXPECT_EQ(maxSource, -1) << c.what;
        for (int i = 0; i < kSlotCount; i++) {
            EXPECT_EQ(sources[i], nullptr) << c.what;
            EXPECT_EQ(registered[i], 0) << c.what;
            EXPECT_EQ(looping[i], 0) << c.what;
        }
    }
}

// The 256 bytes hold "REGS /" and 250 letters, with no NUL among them. The name keeps 249 of the
// letters: 5 + 1 + 249 = 255, so the last byte gives way to the terminator.
TEST_F(Dispatcher, FullTextWithoutNulIsReadWithinItsBytes) {
    char text[256];
    memset(text, 'a', sizeof text);
    memcpy(text, "REGS /", 6);
    EXPECT_EQ(dispatchBytes(text, 256), "REGS -1 1.000000");
    EXPECT_EQ(std::string(sourceName), "/" + std::string(249, 'a'));
    EXPECT_EQ(maxSource, -1);
}

TEST_F(Dispatcher, FailedOpenKeepsRegistrationWithoutSource) {
    std::string path = makeSound("d.wav", "0.2");
    ASSERT_EQ(dispatch("REGS " + path + " 63 1 1.0 0 0"), "REGS 63 0.200000");
    std::string missing = dir.file("missing.ogg");
    EXPECT_EQ(dispatch("REGS " + missing + " 63 0 1.0 0 0"), "REGS 63 1.000000");
    EXPECT_NE(lastOutput.find("SoundServer:open problem for:\n\t " + missing + "\n"), std::string::npos)
        << lastOutput;
    EXPECT_EQ(sources[63], nullptr);
    EXPECT_EQ(registered[63], 1);
    EXPECT_EQ(looping[63], 1) << "looping keeps the value of the latest successful REGS";
    EXPECT_EQ(maxSource, 63);

    EXPECT_EQ(dispatch("REGS " + missing + " 64 1 1.0 0 0"), "REGS 64 1.000000");
    EXPECT_EQ(maxSource, 64) << "raised also by a failed open";
    EXPECT_EQ(registered[64], 0);
    EXPECT_EQ(dispatch("REGS " + missing + " 62 1 1.0 0 0"), "REGS 62 1.000000");
    EXPECT_EQ(maxSource, 64) << "never lowered";

    // Slot 63 is still marked registered but has no source, so AMPL must look at the source
    // pointer and not at the registered flag.
    EXPECT_EQ(dispatch("AMPL 63 0.5 0.5 0"), "");
    EXPECT_EQ(sources[63], nullptr);
}

TEST_F(Dispatcher, RepeatedRegsReleasesTheReplacedSource) {
    std::string path = makeSound("e.wav", "0.1");
    ASSERT_EQ(dispatch("REGS " + path + " 65 0 1.0 0 0"), "REGS 65 0.100000");
    // Taken after the first REGS, so it includes the one file that slot 65 holds open. That is why
    // a failed replacement, which leaves the slot empty, ends one lower.
    int before = openDescriptors();
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(dispatch("REGS " + path + " 65 0 1.0 0 0"), "REGS 65 0.100000");
    EXPECT_EQ(openDescriptors(), before) << "each replaced source closes its file";
    ASSERT_EQ(dispatch("REGS " + dir.file("none.wav") + " 65 0 1.0 0 0"), "REGS 65 1.000000");
    EXPECT_EQ(openDescriptors(), before - 1) << "also when the new open fails";
}

struct AmplCase {
    const char* text;
    int amplitude;
    int balance;
};

// The numbers are read as float, multiplied by 100 in double and cut toward zero: 0.29 gives
// 28.999999 and so 28. A product in float would round up to 29, and 0.7 would give 70 instead of
// 69. Results beyond int are clamped, as 2.2e7 * 100 = 2.2e9 is above INT_MAX, and NaN becomes 0.
// Nothing limits balance to 0..100.
TEST_F(Dispatcher, AmplitudeAndBalanceTimes100) {
    std::string path = makeSound("f.wav", "0.1");
    ASSERT_EQ(dispatch("REGS " + path + " 66 0 1.0 0 0"), "REGS 66 0.100000");
    const AmplCase cases[] = {
        {"AMPL 66 0.5 0.5 0", 50, 50},
        {"AMPL 66 0.29 1.0 0", 28, 100},
        {"AMPL 66 -0.5 0 0", -50, 0},
        // 0.7 as a float lies just below 0.7.
        {"AMPL 66 1.0 0.7 9", 100, 69},
        {"AMPL 66 nan -nan 0", 0, 0},
        {"AMPL 66 inf -inf 0", INT_MAX, INT_MIN},
        {"AMPL 66 1e30 -1e30 0", INT_MAX, INT_MIN},
        {"AMPL 66 2.2e7 -2.2e7 0", INT_MAX, INT_MIN},
        {"AMPL 66 1e7 -1e7 0", 1000000000, -1000000000},
        // Not all numbers read, or another slot: nothing changes.
        {"AMPL 66 0.3 0.3", 1000000000, -1000000000},
        {"AMPL 66", 1000000000, -1000000000},
        {"AMPL x 0.3 0.3 0", 1000000000, -1000000000},
        {"AMPL 67 0.3 0.3 0", 1000000000, -1000000000},
        {"AMPL 194 0.3 0.3 0", 1000000000, -1000000000},
        {"AMPL -62 0.3 0.3 0", 1000000000, -1000000000},
    };
    // The order of the cases matters: those that must change nothing expect the values left by the
    // 1e7 case. Slots 194 and -62 are both 66 modulo 128, so an index that wrapped round instead
    // of being refused would show up in slot 66.
    for (const auto& c : cases) {
        EXPECT_EQ(dispatch(c.text), "") << c.text;
        EXPECT_EQ(sources[66]->amplitude, c.amplitude) << c.text;
        EXPECT_EQ(sources[66]->balance, c.balance) << c.text;
    }
    EXPECT_EQ(sources[67], nullptr);
}

TEST_F(Dispatcher, ActvStoresAndRewindsOnOne) {
    std::string path = makeSound("g.wav", "0.1");
    ASSERT_EQ(dispatch("REGS " + path + " 68 0 1.0 0 0"), "REGS 68 0.100000");
    // Stays valid for the whole test because no further REGS replaces the source of slot 68.
    SoundSource* s = sources[68];
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(dispatch("ACTV 68 2"), "");
    EXPECT_EQ(active[68], 2);
    EXPECT_EQ(s->bytesRemaining, kNeverStarted) << "value 2 does not rewind";

    EXPECT_EQ(dispatch("ACTV 68 1"), "");
    EXPECT_EQ(active[68], 1);
    EXPECT_EQ(s->bytesRemaining, s->dataSize);
    EXPECT_EQ(ftell(s->file), s->dataOffset);

    // Half played, then switched on again: back to the first sample.
    s->bytesRemaining = 4;
    fseek(s->file, 1000, SEEK_SET);
    EXPECT_EQ(dispatch("ACTV 68 1"), "");
    EXPECT_EQ(s->bytesRemaining, s->dataSize);
    EXPECT_EQ(ftell(s->file), s->dataOffset);

    // A remainder of 4 differs from dataSize, so any rewind by the commands below would be seen.
    s->bytesRemaining = 4;
    for (const char* text : {"ACTV 68 0", "ACTV 68 -1"}) {
        dispatch(text);
        EXPECT_EQ(s->bytesRemaining, 4) << text;
    }
    // The value is stored as sent, not reduced to on or off. The refused commands that follow rely
    // on this -1, which none of them carries as a value.
    EXPECT_EQ(active[68], -1);

    for (const char* text : {"ACTV -1 1", "ACTV 128 1", "ACTV 68", "ACTV x 1", "ACTV"}) {
        EXPECT_EQ(dispatch(text), "") << text;
        EXPECT_EQ(active[68], -1) << text;
        EXPECT_EQ(s->bytesRemaining, 4) << text;
    }
    for (int i = 0; i < kSlotCount; i++)
        EXPECT_EQ(active[i], i == 68 ? -1 : 0) << i;

    // A slot without a source may be switched on.
    EXPECT_EQ(dispatch("ACTV 69 1"), "");
    EXPECT_EQ(active[69], 1);
}

// The fifth byte is skipped whatever it is, so a tab or an "x" serves as well as a space and the
// path starts at the sixth. Case counts, and "AMP 70 1 1 0" fails because its fourth byte is a
// space. Texts that match no command, "QUIT" among them, get neither a reply nor a printed message
// here.
TEST_F(Dispatcher, SelectsByTheFirstFourBytesOnly) {
    std::string path = makeSound("h.wav", "0.1");
    EXPECT_EQ(dispatch("REGS\t" + path + " 70 0 1.0 0 0"), "REGS 70 0.100000") << lastOutput;
    EXPECT_EQ(dispatch("REGSx" + path + " 71 0 1.0 0 0"), "REGS 71 0.100000") << lastOutput;
    for (const char* text : {"QUIT", "regs /a 72 0 1 0 0", "REG", "", "OK", "AMP 70 1 1 0", "ACT 70 1"}) {
        EXPECT_EQ(dispatch(text), "") << text;
        EXPECT_EQ(lastOutput, "") << text;
        EXPECT_EQ(active[70], 0) << text;
        EXPECT_EQ(sources[70]->amplitude, 0) << text;
        EXPECT_EQ(sources[72], nullptr) << text;
    }
}

}  // namespace
