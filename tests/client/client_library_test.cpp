// The client library: queue pair, starting the server, and clear errors instead of hangs.
#include <gtest/gtest.h>

#include <string>
#include <sys/msg.h>
#include <sys/wait.h>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "test_support.h"
#include "sound_make.h"

namespace {

TEST(ClientQueues, PairIsPrivateAndRemoved) {
    SoundClient client;
    client_init(&client);
    ASSERT_EQ(client_create_queues(&client, 0), 0) << client.error;
    msqid_ds ds;
    ASSERT_EQ(msgctl(client.commandQueue, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.__key, client.key);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600);
    ASSERT_EQ(msgctl(client.replyQueue, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.__key, client.key + 1);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600);

    // A second client never shares a key with the first.
    SoundClient other;
    client_init(&other);
    ASSERT_EQ(client_create_queues(&other, client.key), 0);
    EXPECT_NE(other.key, client.key);
    EXPECT_NE(other.key, client.key + 1);
    EXPECT_NE(other.key + 1, client.key);

    int command = client.commandQueue, reply = client.replyQueue;
    client_remove_queues(&client);
    client_remove_queues(&other);
    EXPECT_LT(msgctl(command, IPC_STAT, &ds), 0);
    EXPECT_LT(msgctl(reply, IPC_STAT, &ds), 0);
}

// A program that cannot be run is refused at the start; a server that never answers "OK" gives an error
// that says why, within the timeout.
TEST(ClientStart, FailuresAreReportedNotWaitedOn) {
    struct Case {
        const char* name;
        const char* serverPath;
        const char* argv0;
        bool starts;
        std::string errorPart;
    } cases[] = {
        {"missing program", "/nonexistent/sound_server", nullptr, false,
         "cannot run /nonexistent/sound_server: No such file or directory"},
        {"not a program", "/etc/passwd", nullptr, false, "cannot run /etc/passwd: Permission denied"},
        {"no Client_IPC word", SOUND_SERVER_PATH, "sound_server", true, "ended with status 1"},
    };
    for (const auto& c : cases) {
        SoundClient client;
        client_init(&client);
        ASSERT_EQ(client_create_queues(&client, 0), 0);
        SoundClientStart start{c.serverPath, c.argv0, nullptr, "/dev/null", 0};
        int started = client_start_server(&client, &start);
        if (c.starts) {
            ASSERT_EQ(started, 0) << c.name;
            EXPECT_EQ(client_wait_ready(&client, 10000), -1) << c.name;
        } else {
            EXPECT_EQ(started, -1) << c.name;
            EXPECT_EQ(client.serverPid, 0) << c.name;
        }
        EXPECT_NE(std::string(client.error).find(c.errorPart), std::string::npos)
            << c.name << ": " << client.error;
        client_close(&client);
    }
}

TEST(ClientSession, TimeoutThenQuitReapsTheServer) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare()) << run.client.error;
    char text[64];
    EXPECT_EQ(client_receive(&run.client, text, sizeof text, 100), -1);
    EXPECT_NE(std::string(run.client.error).find("within 100 ms"), std::string::npos) << run.client.error;
    EXPECT_EQ(run.quit(), 0);
    EXPECT_EQ(run.client.serverPid, 0);
    // Sending to a server that has ended is refused with a reason.
    EXPECT_EQ(client_send(&run.client, "ACTV 0 1"), -1);
}

TEST(ClientSession, OverlongCommandIsRefusedBeforeSending) {
    LaunchedServer run;
    ASSERT_TRUE(run.startBare());
    EXPECT_EQ(client_send(&run.client, std::string(256, 'A').c_str()), -1);
    EXPECT_EQ(queueDepth(run.client.commandQueue), 0);
    EXPECT_EQ(client_send(&run.client, std::string(255, 'A').c_str()), 0);
}

TEST(ClientTool, SendsLinesAndQuitsAtEndOfInput) {
    TempDir dir;
    std::string tone = dir.file("tone.wav"), text = dir.file("text.wav");
    std::string said;
    ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "0.5", "sine", "440"}, &said)) << said;
    writeFile(text, "not a sound\n");
    struct Case {
        std::string input;
        std::string output;  // standard output and standard error; only their beginning for failures
        int code;
    } cases[] = {
        {"", "OK\n", 0},
        {"ACTV 0 1\nAMPL 0 1.0 0.5 0\n", "OK\n", 0},
        {"QUIT\n", "OK\n", 0},
        {"REGS " + tone + " 0 0 1.0 0 0\n", "OK\nREGS 0 0.500000\n", 0},
        // Answered like a file of one second; the server's words say what it was.
        {"REGS " + text + " 1 0 1.0 0 0\nACTV 1 1\n", "OK\nREGS 1 1.000000\n", 1},
    };
    // Both ways of playing; the live way's server says how it set up the device, which the tool relays.
    for (const char* way : {" --exact", ""})
        for (const auto& c : cases) {
            writeFile(dir.file("in"), c.input);
            // The server runs on the device stand-in, so nothing but the tool's own lines reaches the output.
            ProgramResult r =
                runProgram("/bin/sh",
                           {"sh", "-c",
                            std::string("'") + SOUND_CLIENT_CLI_PATH + "'" + way + " --server '" +
                                SOUND_SERVER_PATH + "' < '" + dir.file("in") + "'"},
                           dspStandinEnv("", ""));
            size_t live = r.output.find(SOUND_SAYS_LIVE);
            if (live != std::string::npos && !*way)
                r.output.erase(live, r.output.find('\n', live) + 1 - live);
            EXPECT_FALSE(live != std::string::npos && *way != '\0')
                << "the exact way's server said it plays live";
            ASSERT_TRUE(WIFEXITED(r.status)) << c.input;
            EXPECT_EQ(WEXITSTATUS(r.status), c.code) << c.input << r.output;
            if (c.code == 0) {
                EXPECT_EQ(r.output, c.output) << c.input;
                continue;
            }
            EXPECT_EQ(r.output.substr(0, c.output.size()), c.output) << r.output;
            EXPECT_NE(r.output.find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << r.output;
            EXPECT_NE(r.output.find("sound_client: the server registered nothing for \"REGS " + text),
                      std::string::npos)
                << r.output;
        }
}

TEST(ClientTool, HelpGoesToStandardOutput) {
    struct Case {
        const char* args;
        const char* redirect;  // the stream thrown away
        int code;
    } cases[] = {
        {"--help", "2>/dev/null", 0},
        {"-h", "2>/dev/null", 0},
        {"--bogus", ">/dev/null", 2},
        {"--timeout soon", ">/dev/null", 2},
    };
    for (const auto& c : cases) {
        ProgramResult r = runProgram(
            "/bin/sh",
            {"sh", "-c", std::string("'") + SOUND_CLIENT_CLI_PATH + "' " + c.args + " " + c.redirect});
        ASSERT_TRUE(WIFEXITED(r.status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(r.status), c.code) << c.args;
        EXPECT_NE(r.output.find(c.code == 0 ? "usage: sound_client" : "sound_client: "), std::string::npos)
            << c.args << ": " << r.output;
    }
}

}  // namespace
