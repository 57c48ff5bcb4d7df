// Faults around the real server: a converter that is missing, fails, is killed or leaves a cut file; reply
// and command queues that fill up or disappear; a device that refuses or shortens writes. Each fault gets a
// clear message or a clean end with status 0, never a crash, a hang or a lost reply. Slots 110..119 are these
// tests'.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_clock.h"
#include "wav_writer.h"

namespace {

// Samples small enough that the gain of 2 at amplitude 1.0 and balance 0.5 never saturates them.
std::vector<int16_t> patternSamples(int frames) {
    std::vector<int16_t> s;
    for (int i = 0; i < 2 * frames; i++)
        s.push_back(static_cast<int16_t>((i * 37) % 8001 - 4000));
    return s;
}

// Converted files the stand-in converters copy from, made once per test.
struct Fixtures {
    TempDir dir;
    std::string input = dir.file("in.ogg");
    std::string half = dir.file("half-second.wav");  // 0.5 s, 44100 data bytes
    std::string loop = dir.file("one-second.wav");   // 1.0 s, the pattern
    Fixtures() {
        writeFile(input, "the client's sound file; the stand-in converters never read it");
        EXPECT_TRUE(writeWav16Stereo(half, patternSamples(11025)));
        EXPECT_TRUE(writeWav16Stereo(loop, patternSamples(22050)));
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ConverterFaults, EachIsAnsweredAndTheServerGoesOn) {
    SKIP_WITHOUT_NAMESPACES();
    Fixtures f;
    const std::string name = f.input;
    const std::string openProblem = "SoundServer:open problem for:\n\t " + name + "\n";
    const std::string unknown = "unknown file type: " + name + "\n";
    const std::string cannotRun = "SoundServer:cannot run the converter /usr/bin/sox: ";
    struct Case {
        const char* what;
        std::string body;
        unsigned mode;
        std::string interpreter;
        const char* reply;
        std::vector<std::string> messages;  // in this order in the output
    } cases[] = {
        // An empty body: /usr/bin itself is hidden behind an empty directory, so there is no /usr/bin/sox.
        // A converter that cannot be started is named, with the system's reason, and nothing is read.
        {"missing",
         "",
         0755,
         "/bin/sh",
         "REGS 110 1.000000",
         {cannotRun + strerror(ENOENT) + "\n", openProblem}},
        {"not executable",
         "exit 0",
         0644,
         "/bin/sh",
         "REGS 110 1.000000",
         {cannotRun + strerror(EACCES) + "\n", openProblem}},
        {"its interpreter missing",
         "exit 0",
         0755,
         "/nonexistent/sh",
         "REGS 110 1.000000",
         {cannotRun + strerror(ENOENT) + "\n", openProblem}},
        {"fails without output",
         "exit 2",
         0755,
         "/bin/sh",
         "REGS 110 1.000000",
         {"SoundEngine:not a RIFF file\n\t" + name + "\n", unknown, openProblem}},
        {"writes an error text and fails",
         "echo 'cannot read the input' > \"$out\"; exit 1",
         0755,
         "/bin/sh",
         "REGS 110 1.000000",
         {"SoundEngine:not a RIFF file\n\t" + name + "\n", unknown, openProblem}},
        {"killed inside the fmt chunk",
         "head -c 30 '" + f.half + "' > \"$out\"; kill -9 $$",
         0755,
         "/bin/sh",
         "REGS 110 1.000000",
         {"SoundServer:no data found in WAVE file\n\t" + name + "\n", unknown, openProblem}},
        {"ends inside the data size",
         "head -c 40 '" + f.half + "' > \"$out\"",
         0755,
         "/bin/sh",
         "REGS 110 1.000000",
         {"SoundServer:WAV DataChunk size invalid\n\t" + name + "\n", unknown, openProblem}},
        // The header promises 0.5 s; what the file lacks is simply not there to be played.
        {"header only", "head -c 44 '" + f.half + "' > \"$out\"", 0755, "/bin/sh", "REGS 110 0.500000", {}},
        {"killed inside the data",
         "head -c 1000 '" + f.half + "' > \"$out\"; kill -9 $$",
         0755,
         "/bin/sh",
         "REGS 110 0.500000",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinConverter converter(c.body, c.mode, c.interpreter);
        std::string bind = converter.bind();
        if (c.body.empty()) {
            // valgrind itself lives in /usr/bin.
            if (TEST_VALGRIND)
                continue;
            ASSERT_EQ(mkdir(converter.dir.file("empty").c_str(), 0755), 0);
            bind = "LAUNCH_BIND=" + converter.dir.file("empty") + ":/usr/bin";
        }
        LaunchedServer server;
        ASSERT_TRUE(server.start({bind})) << server.client.error << server.output();
        ASSERT_TRUE(server.send("REGS " + name + " 110 1 1.0 0 0"));
        EXPECT_EQ(server.reply(), c.reply);
        // Playing whatever was registered, then a second reply behind it.
        ASSERT_TRUE(server.send("ACTV 110 1"));
        for (int i = 0; i < 15; i++) {
            ASSERT_TRUE(server.send("AMPL 110 1.0 0.5 0"));
            sleepMs(5);
        }
        ASSERT_TRUE(server.send("REGS /none 999 0 1.0 0 0"));
        EXPECT_EQ(server.reply(), "REGS 999 1.000000");
        EXPECT_EQ(server.quit(), 0) << server.output();
        std::string out = server.output();
        size_t at = 0;
        for (const auto& m : c.messages) {
            // Under valgrind an exec that fails in the script's interpreter ends the child before the
            // program can tell why: it shows as a converter that wrote nothing.
            if (TEST_VALGRIND && c.interpreter != "/bin/sh" && m.rfind(cannotRun, 0) == 0)
                continue;
            size_t found = out.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << m << "\nin:\n" << out;
            if (found != std::string::npos)
                at = found + m.size();
        }
        if (c.messages.empty()) {
            EXPECT_FALSE(contains(out, openProblem)) << out;
        }
        std::vector<int> writes = dspStandinWrites(server.logPath);
        EXPECT_FALSE(writes.empty()) << "the AMPL commands drive the output in every case";
    }
}

TEST(ConverterFaults, KilledWhileTheServerWaits) {
    SKIP_WITHOUT_NAMESPACES();
    Fixtures f;
    TempDir marks;
    std::string pidFile = marks.file("pid");
    StandinConverter converter("head -c 20 '" + f.half + "' > \"$out\"; echo $$ > '" + pidFile +
                               ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; exec sleep 60");
    LaunchedServer server;
    ASSERT_TRUE(server.start({converter.bind()})) << server.client.error;
    ASSERT_TRUE(server.send("REGS " + f.input + " 111 0 1.0 0 0"));
    ASSERT_TRUE(server.send("REGS /none 998 0 1.0 0 0"));
    std::string pid;
    for (int i = 0; i < 2000 && pid.empty(); i++) {
        pid = readFile(pidFile);
        sleepMs(5);
    }
    ASSERT_FALSE(pid.empty()) << "the converter did not start";
    // While the converter runs the server answers nothing: the second "REGS" waits for the first's reply.
    EXPECT_EQ(server.reply(300).rfind("<none", 0), 0u);
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    EXPECT_EQ(server.reply(), "REGS 111 1.000000");
    EXPECT_EQ(server.reply(), "REGS 998 1.000000");
    EXPECT_EQ(server.quit(), 0);
    EXPECT_TRUE(contains(server.output(), "SoundServer:open problem for:\n\t " + f.input + "\n"))
        << server.output();
}

// Room for n replies of the form "REGS 1000 1.000000" with their NUL, 19 bytes each.
void limitReplyQueue(SoundClient& client, int replies) {
    msqid_ds ds;
    ASSERT_EQ(msgctl(client.replyQueue, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 19 * replies;
    ASSERT_EQ(msgctl(client.replyQueue, IPC_SET, &ds), 0);
}

// User and system time a process has used so far, in clock ticks; -1 when it cannot be read.
long long processorTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command name, which is in parentheses and may hold anything: state is field 3,
    // utime and stime are fields 14 and 15.
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    unsigned long long user = 0, system = 0;
    if (sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
               &system) != 2)
        return -1;
    return static_cast<long long>(user + system);
}

std::string outOfRangeReply(int slot) {
    return "REGS " + std::to_string(slot) + " 1.000000";
}

// Slots above 127 are answered at once without a conversion, each reply naming its own command.
TEST(ReplyQueueFaults, FullQueueDelaysRepliesAndLosesNone) {
    LaunchedServer server;
    ASSERT_EQ(client_create_queues(&server.client, 0), 0);
    limitReplyQueue(server.client, 3);
    ASSERT_TRUE(server.start()) << server.client.error;
    const int count = 20;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(server.send("REGS /none " + std::to_string(1000 + i) + " 0 1.0 0 0"));
        ASSERT_TRUE(server.send("AMPL 3 1.0 0.5 0"));
    }
    // Three replies fit; the server retries the fourth and takes nothing further meanwhile, without keeping
    // a processor busy. It gets there however slowly it runs; the second below shows it stays there.
    long long deadline = nowMs() + 20000;
    while ((queueDepth(server.client.replyQueue) < 3 ||
            queueDepth(server.client.commandQueue) > 2 * count - 7) &&
           nowMs() < deadline)
        sleepMs(5);
    EXPECT_EQ(queueDepth(server.client.replyQueue), 3);
    long long ticksBefore = processorTicks(server.client.serverPid), wallBefore = nowMs();
    sleepMs(1000);
    long long ticks = processorTicks(server.client.serverPid) - ticksBefore;
    long long wallTicks = (nowMs() - wallBefore) * sysconf(_SC_CLK_TCK) / 1000;
    ASSERT_GE(ticks, 0);
    EXPECT_LT(ticks, wallTicks / 4) << "processor ticks used of " << wallTicks << " while the queue was full";
    EXPECT_EQ(queueDepth(server.client.commandQueue), 2 * count - 7);
    EXPECT_EQ(client_wait_exit(&server.client, 10), -1) << "the server must keep retrying";
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(server.reply(), outOfRangeReply(1000 + i));
        sleepMs(10);
    }
    EXPECT_EQ(server.reply(300).rfind("<none", 0), 0u) << "a reply came twice";
    EXPECT_EQ(queueDepth(server.client.commandQueue), 0);
    EXPECT_EQ(server.quit(), 0);
}

TEST(ReplyQueueFaults, RemovedQueueEndsTheServer) {
    struct Case {
        const char* when;
        bool fillFirst;
    } cases[] = {{"while the server waits for a command", false}, {"while a reply is being retried", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        LaunchedServer server;
        ASSERT_EQ(client_create_queues(&server.client, 0), 0);
        limitReplyQueue(server.client, 1);
        ASSERT_TRUE(server.start()) << server.client.error;
        if (c.fillFirst) {
            ASSERT_TRUE(server.send("REGS /none 1000 0 1.0 0 0"));
            ASSERT_TRUE(server.send("REGS /none 1001 0 1.0 0 0"));
            // The first reply fills the queue and the second is retried once the server has taken both
            // commands, however slowly it gets there.
            long long deadline = nowMs() + 20000;
            while ((queueDepth(server.client.replyQueue) < 1 || queueDepth(server.client.commandQueue) > 0) &&
                   nowMs() < deadline)
                sleepMs(5);
            ASSERT_EQ(queueDepth(server.client.commandQueue), 0);
            ASSERT_EQ(queueDepth(server.client.replyQueue), 1);
            ASSERT_EQ(client_wait_exit(&server.client, 10), -1);
        }
        msgctl(server.client.replyQueue, IPC_RMID, nullptr);
        server.client.replyQueue = -1;
        if (!c.fillFirst) {
            ASSERT_TRUE(server.send("REGS /none 1000 0 1.0 0 0"));
        }
        EXPECT_EQ(server.waitExit(), 0);
    }
}

TEST(CommandQueueFaults, RemovedWhileTheServerIsBusy) {
    SKIP_WITHOUT_NAMESPACES();
    Fixtures f;
    TempDir marks;
    std::string started = marks.file("started");
    StandinConverter converter("touch '" + started + "'; sleep 1; cp '" + f.half + "' \"$out\"");
    struct Case {
        const char* when;
        bool converting;  // else: retrying a full reply queue
    } cases[] = {{"during a conversion", true}, {"while a reply is being retried", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        LaunchedServer server;
        ASSERT_EQ(client_create_queues(&server.client, 0), 0);
        std::vector<std::string> expected;
        if (c.converting) {
            ASSERT_TRUE(server.start({converter.bind()})) << server.client.error;
            ASSERT_TRUE(server.send("REGS " + f.input + " 112 0 1.0 0 0"));
            for (int i = 0; i < 2000 && access(started.c_str(), F_OK) != 0; i++)
                sleepMs(5);
            // During a conversion the server takes the next command off the queue within a few ms and holds
            // it for after the reply; the one behind it stays queued. The queue goes only once that is so,
            // however slowly the server gets there.
            ASSERT_TRUE(server.send("REGS /none 1003 0 1.0 0 0"));
            for (int i = 0; i < 2000 && queueDepth(server.client.commandQueue) > 0; i++)
                sleepMs(5);
            ASSERT_EQ(queueDepth(server.client.commandQueue), 0) << "the server took nothing meanwhile";
            expected = {"REGS 112 0.500000", outOfRangeReply(1003)};
        } else {
            limitReplyQueue(server.client, 1);
            ASSERT_TRUE(server.start()) << server.client.error;
            ASSERT_TRUE(server.send("REGS /none 1000 0 1.0 0 0"));
            ASSERT_TRUE(server.send("REGS /none 1001 0 1.0 0 0"));
            sleepMs(200);
            expected = {outOfRangeReply(1000), outOfRangeReply(1001)};
        }
        // Commands not yet taken go with the queue; the ones in hand are finished and answered.
        ASSERT_TRUE(server.send("REGS /none 1002 0 1.0 0 0"));
        msgctl(server.client.commandQueue, IPC_RMID, nullptr);
        server.client.commandQueue = -1;
        for (const auto& r : expected)
            EXPECT_EQ(server.reply(), r);
        EXPECT_EQ(server.waitExit(), 0);
        EXPECT_EQ(queueDepth(server.client.replyQueue), 0);
        unlink(started.c_str());
    }
}

// What the device took, against the source: block k of the output is samples 2048 k .. 2048 k + 2047 of the
// looping source, doubled; a short write keeps the first half of its block and loses the rest.
TEST(DeviceFaults, SoundGoesOnWithTheLossAndCommandsAreAnswered) {
    SKIP_WITHOUT_NAMESPACES();
    Fixtures f;
    StandinConverter converter("cp '" + f.loop + "' \"$out\"");
    std::vector<int16_t> source = patternSamples(22050);
    struct Case {
        const char* what;
        std::string setting;
        int takenPerWrite;  // -1: refused
        int maxWrites;      // 0: one per AMPL
    } cases[] = {
        {"short writes", "DSP_STANDIN_WRITE=short", 2048, 0},
        {"refused writes", "DSP_STANDIN_WRITE=refuse", -1, 0},
        {"a device that never drains", "DSP_STANDIN_NODRAIN=1", 4096, 3},
    };
    const int ampls = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LaunchedServer server;
        ASSERT_TRUE(server.start({converter.bind()}, {c.setting})) << server.client.error;
        ASSERT_TRUE(server.send("REGS " + f.input + " 113 1 1.0 0 0"));
        ASSERT_EQ(server.reply(), "REGS 113 1.000000");
        ASSERT_TRUE(server.send("ACTV 113 1"));
        for (int i = 0; i < ampls; i++) {
            ASSERT_TRUE(server.send("AMPL 113 1.0 0.5 0"));
            sleepMs(10);
        }
        ASSERT_TRUE(server.send("REGS /none 999 0 1.0 0 0"));
        EXPECT_EQ(server.reply(), "REGS 999 1.000000");
        EXPECT_EQ(server.quit(), 0) << server.output();

        int writes = 0;
        for (const auto& line : dspStandinLog(server.logPath)) {
            if (line.rfind("write ", 0) != 0)
                continue;
            writes++;
            std::string taken =
                c.takenPerWrite < 0 ? "-1 EAGAIN (scripted)" : std::to_string(c.takenPerWrite);
            EXPECT_EQ(line, "write 4096 -> " + taken) << "each block is written once, whole, never its rest";
        }
        if (c.maxWrites > 0) {
            EXPECT_EQ(writes, c.maxWrites) << "nothing is written while the device is full";
        } else if (c.takenPerWrite < 0) {
            EXPECT_EQ(writes, ampls) << "an empty device takes a block at every AMPL";
        } else {
            EXPECT_GE(writes, 10);
        }

        DspCapture capture = readDspCapture(server.capturePath);
        size_t takenSamples = c.takenPerWrite < 0 ? 0 : static_cast<size_t>(c.takenPerWrite / 2);
        EXPECT_EQ(capture.samples.size(), takenSamples * writes);
        for (size_t k = 0; k * takenSamples < capture.samples.size(); k++) {
            for (size_t i = 0; i < takenSamples; i++) {
                int16_t expected = static_cast<int16_t>(2 * source[(2048 * k + i) % source.size()]);
                ASSERT_EQ(capture.samples[k * takenSamples + i], expected)
                    << "block " << k << " sample " << i;
            }
        }
    }
}

}  // namespace
