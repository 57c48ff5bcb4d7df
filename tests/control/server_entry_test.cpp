// The server's entry and message channel, through the real binary and real System V queues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_clock.h"
#include "test_support.h"

namespace {

const std::string kNoClientIpc = "SoundServer: no Client_IPC on command line\n";
const std::string kNoQueue = "SoundServer: no IPC queue available\n";
const std::string kBanner = "Zuvelon sound server\nVersion: 1.22.10\n";
const std::string kNoDevice = "Zuvelon::SoundEngine::open /dev/dsp problem (is something else using it?)\n";

// A queue pair made by the test, removed at the end.
struct QueuePair {
    SoundClient client;
    QueuePair() {
        client_init(&client);
        EXPECT_EQ(client_create_queues(&client, 0), 0) << client.error;
    }
    ~QueuePair() {
        client_remove_queues(&client);
    }
};

struct StartCase {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
    int code;
    bool opensDevice;
};

TEST(ServerStart, CommandLineOutcomes) {
    // A key that certainly has no queue: create a pair, note its key, remove it.
    int freeKey;
    {
        QueuePair gone;
        freeKey = gone.client.key;
    }
    const std::string noQueueWord = "INIT " + std::to_string(freeKey);
    const StartCase cases[] = {
        {"version", {"sound_server", "-v"}, kBanner, 0, false},
        {"version with INIT word", {"INIT 1", "-v"}, kBanner, 0, false},
        {"-v with a third argument", {"sound_server", "-v", "x"}, kNoClientIpc, 1, true},
        {"argument beginning with -v", {"sound_server", "-vx"}, kNoClientIpc, 1, true},
        {"program name in argument 0", {"sound_server"}, kNoClientIpc, 1, true},
        {"argument 0 shorter than INIT", {"INI"}, kNoClientIpc, 1, true},
        {"lower-case init", {"init 5"}, kNoClientIpc, 1, true},
        {"no queue at the key", {noQueueWord}, kNoQueue, 1, true},
        {"no queue, extra arguments ignored", {noQueueWord, "-v", "more"}, kNoQueue, 1, true},
    };
    for (const auto& c : cases) {
        // On the device stand-in, so the output is the server's own; its log shows whether the device was
        // opened.
        TempDir dir;
        ProgramResult r = runProgram(SOUND_SERVER_PATH, c.argv, dspStandinEnv("", dir.file("dsp.log")));
        EXPECT_EQ(r.output, c.output) << c.name;
        EXPECT_EQ(exitCodeOf(r.status), c.code) << c.name;
        std::vector<std::string> log = dspStandinLog(dir.file("dsp.log"));
        if (c.opensDevice)
            EXPECT_FALSE(log.empty() || log[0].rfind("open /dev/dsp", 0) != 0) << c.name;
        else
            EXPECT_TRUE(log.empty()) << c.name << ": " << log[0];
    }
}

// Without a device the start-up goes on after one line about it.
TEST(ServerStart, MissingDeviceIsReportedFirst) {
    ProgramResult r =
        runProgram(SOUND_SERVER_PATH, {"sound_server"}, dspStandinEnv("", "", {"DSP_STANDIN_FAIL=open"}));
    EXPECT_EQ(r.output, kNoDevice + kNoClientIpc);
    EXPECT_EQ(exitCodeOf(r.status), 1);
    if (access("/dev/dsp", F_OK) == 0)
        GTEST_SKIP() << "this machine has a /dev/dsp";
    r = runProgram(SOUND_SERVER_PATH, {"sound_server"});
    EXPECT_EQ(r.output, kNoDevice + kNoClientIpc);
    EXPECT_EQ(exitCodeOf(r.status), 1);
}

TEST(ServerStart, EmptyArgumentVectorEndsWithStatusOne) {
    // Current kernels hand a program started with no arguments one empty argument 0, older ones none at all.
    ProgramResult r = runProgram(SOUND_SERVER_PATH, {}, dspStandinEnv("", ""));
    EXPECT_EQ(exitCodeOf(r.status), 1);
    EXPECT_TRUE(r.output == "Server: too few args\n" || r.output == kNoClientIpc) << r.output;
}

TEST(ServerStart, ReplyQueueMissingSendsNothing) {
    QueuePair pair;
    msgctl(pair.client.replyQueue, IPC_RMID, nullptr);
    pair.client.replyQueue = -1;
    ProgramResult r =
        runProgram(SOUND_SERVER_PATH, {"INIT " + std::to_string(pair.client.key)}, dspStandinEnv("", ""));
    EXPECT_EQ(r.output, kNoQueue);
    EXPECT_EQ(exitCodeOf(r.status), 1);
    EXPECT_EQ(queueDepth(pair.client.commandQueue), 0);
}

// The Client_IPC word decides the key: the number after the first word, else the parent's process id.
TEST(ServerStart, KeyFromClientIpcWord) {
    // Queues at the test's own pid, so the default key (the parent of the server) finds them.
    SoundClient parent;
    client_init(&parent);
    int pid = getpid();
    int haveParentQueues = client_create_queues(&parent, pid) == 0 && parent.key == pid;
    if (!haveParentQueues) {
        client_remove_queues(&parent);
        GTEST_SKIP() << "queue keys " << pid << " and " << pid + 1 << " are taken";
    }
    const std::string pidDigits = std::to_string(pid);
    struct KeyCase {
        std::string word;
        bool usesParent;
    } cases[] = {
        {"INIT", true},
        {"INIT" + std::string("12345"), true},  // digits glued to the word belong to it
        {"INIT abc", true},
        {"INIT\t", true},
        {"INIT ", false},  // the number is added below
        {"INIT" + std::string(1000, 'x') + " ", false},
        {"INITIALISE ", false},
    };
    for (auto& c : cases) {
        LaunchedServer run;
        ASSERT_EQ(client_create_queues(&run.client, 0), 0);
        std::string word = c.usesParent ? c.word : c.word + std::to_string(run.client.key);
        if (c.usesParent) {
            // The server talks on the parent's pair: point the run's client at it for the handshake.
            client_remove_queues(&run.client);
            run.client.key = parent.key;
            run.client.commandQueue = parent.commandQueue;
            run.client.replyQueue = parent.replyQueue;
        }
        ASSERT_TRUE(run.startBare({}, word)) << word.substr(0, 40) << ": " << run.client.error;
        EXPECT_EQ(run.quit(), 0) << word.substr(0, 40);
        if (c.usesParent) {
            run.client.commandQueue = -1;
            run.client.replyQueue = -1;
        }
    }
    client_remove_queues(&parent);
}

TEST(ServerChannel, ReadyThenQuitWithoutReply) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare(dspStandinEnv("", ""))) << run.client.error;
    EXPECT_EQ(queueDepth(run.client.replyQueue), 0);  // "OK" was the one message and it was taken
    ASSERT_TRUE(run.send("QUIT"));
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
    EXPECT_EQ(queueDepth(run.client.replyQueue), 0);
    EXPECT_EQ(run.output(), "");
}

TEST(ServerChannel, OkIsThreeBytesWithItsNul) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare({}, "", false));
    char text[16];
    EXPECT_EQ(client_receive(&run.client, text, sizeof text, 10000), 3);
    EXPECT_STREQ(text, "OK");
}

// Texts that end the server, and what stays behind in the command queue.
TEST(ServerChannel, EndingMessages) {
    struct EndCase {
        const char* name;
        long type;
        std::string bytes;
        int leftInQueue;
    } cases[] = {
        {"QUIT with trailing text", 1, std::string("QUIT now\0", 9), 0},
        {"QUIT filling all 256 bytes, no NUL", 1, "QUIT" + std::string(252, 'q'), 0},
        {"257 text bytes: receive fails", 1, std::string(256, 'A') + "B", 1},
    };
    for (const auto& c : cases) {
        LaunchedServer run;
        ASSERT_TRUE(run.startBare()) << c.name;
        ASSERT_EQ(client_send_raw(&run.client, c.type, c.bytes.data(), c.bytes.size()), 0) << c.name;
        EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0) << c.name;
        EXPECT_EQ(queueDepth(run.client.commandQueue), c.leftInQueue) << c.name;
        EXPECT_EQ(queueDepth(run.client.replyQueue), 0) << c.name;
    }
}

TEST(ServerChannel, OtherTypesStayInTheQueue) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare());
    const char quit[] = "QUIT";
    ASSERT_EQ(client_send_raw(&run.client, 2, quit, sizeof quit), 0);
    ASSERT_EQ(client_send_raw(&run.client, 7, quit, sizeof quit), 0);
    // The server keeps waiting for type 1.
    EXPECT_EQ(client_wait_exit(&run.client, 300), -1);
    ASSERT_TRUE(run.send("QUIT"));
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
    EXPECT_EQ(queueDepth(run.client.commandQueue), 2);
}

TEST(ServerChannel, UnknownTextsAreIgnored) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare());
    for (const char* text : {"", "HELLO", "QUI", "OK", "quit"})
        ASSERT_TRUE(run.send(text));
    EXPECT_EQ(client_wait_exit(&run.client, 300), -1);
    ASSERT_TRUE(run.send("QUIT"));
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
    EXPECT_EQ(queueDepth(run.client.replyQueue), 0);
}

TEST(ServerChannel, CommandQueueRemovedWhileWaiting) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare());
    msgctl(run.client.commandQueue, IPC_RMID, nullptr);
    run.client.commandQueue = -1;
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
}

// Fills a queue until it refuses another message; returns how many went in.
int fillQueue(int queue) {
    struct {
        long mtype;
        char mtext[256];
    } m{1, {}};
    int n = 0;
    while (msgsnd(queue, &m, sizeof m.mtext, IPC_NOWAIT) == 0)
        n++;
    return n;
}

TEST(ServerChannel, FullReplyQueueIsRetriedUntilDrained) {
    LaunchedServer run;
    ASSERT_EQ(client_create_queues(&run.client, 0), 0);
    int filled = fillQueue(run.client.replyQueue);
    ASSERT_GT(filled, 0);
    ASSERT_TRUE(run.startBare({}, "", false));
    sleepMs(200);
    EXPECT_EQ(client_wait_exit(&run.client, 10), -1) << "the server must keep retrying";
    // Drain what the test put there; the server's "OK" then arrives, once.
    char text[300];
    for (int i = 0; i < filled; i++)
        ASSERT_GE(client_receive(&run.client, text, sizeof text, 1000), 0);
    ASSERT_EQ(client_receive(&run.client, text, sizeof text, 10000), 3);
    EXPECT_STREQ(text, "OK");
    EXPECT_EQ(client_receive(&run.client, text, sizeof text, 200), -1);
    ASSERT_TRUE(run.send("QUIT"));
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
}

TEST(ServerChannel, RemovedReplyQueueEndsTheServer) {
    // Attached ("OK" taken), the server then finds its reply queue full and retries the reply to an
    // out-of-range "REGS" (answered without a conversion) until the queue is removed under it. Should it not
    // have reached the reply yet, its first send meets the removed queue: the end is the same.
    LaunchedServer run;
    ASSERT_TRUE(run.startBare()) << run.client.error;
    fillQueue(run.client.replyQueue);
    ASSERT_TRUE(run.send("REGS none 999 0 1.0 0 0"));
    sleepMs(100);
    EXPECT_EQ(client_wait_exit(&run.client, 10), -1) << "the server must keep retrying";
    msgctl(run.client.replyQueue, IPC_RMID, nullptr);
    run.client.replyQueue = -1;
    EXPECT_EQ(exitCodeOf(client_wait_exit(&run.client, 10000)), 0);
}

}  // namespace
