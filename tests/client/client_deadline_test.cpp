// Calls that wait on the server return by their deadlines and say why: a stopped server with a full queue,
// and a killed one, also in a program that ignores SIGCHLD.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client_server_run.h"

namespace {

// SIGCHLD ignored for the guard's life (children are then reaped by the kernel, unseen by waitpid).
struct ChildSignalIgnored {
    struct sigaction saved;
    explicit ChildSignalIgnored(bool ignore) {
        struct sigaction action = {};
        action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        sigaction(SIGCHLD, &action, &saved);
    }
    ~ChildSignalIgnored() {
        sigaction(SIGCHLD, &saved, nullptr);
    }
};

long long msSince(const timespec& begin) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - begin.tv_sec) * 1000LL + (now.tv_nsec - begin.tv_nsec) / 1000000;
}

struct Call {
    const char* name;
    std::function<int()> run;
};

// Runs each call, which must fail with reason in its error, well before the hang guard.
void expectEachFails(SoundClient* client, const std::vector<Call>& calls, const std::string& reason,
                     const char* variant) {
    for (const Call& call : calls) {
        timespec begin;
        clock_gettime(CLOCK_MONOTONIC, &begin);
        EXPECT_EQ(call.run(), -1) << variant << ": " << call.name;
        EXPECT_LT(msSince(begin), 10000) << variant << ": " << call.name << " hung";
        EXPECT_NE(std::string(client->error).find(reason), std::string::npos)
            << variant << ": " << call.name << ": " << client->error;
    }
}

// The calls that talk to the server; receive first, with the given deadline.
std::vector<Call> serverCalls(SoundClient* c, const std::string& tone, int receiveMs) {
    return {
        {"receive",
         [c, receiveMs] {
             char text[64];
             return client_receive(c, text, sizeof text, receiveMs);
         }},
        {"send", [c] { return client_send(c, "ACTV 0 1"); }},
        {"register", [c, tone] { return client_register(c, 0, tone.c_str(), 0, 1.0f, 300, nullptr); }},
        {"switch", [c] { return client_switch(c, 0, 1); }},
        {"amplitude", [c] { return client_set_amplitude(c, 0, 0.5f, 0.5f); }},
        {"start sounds",
         [c] {
             SoundClientLevel level = {0, 0.98f, 0.5f};
             return client_start_sounds(c, &level, 1);
         }},
    };
}

TEST(ClientDeadline, StoppedServerIsReportedAtEachDeadlineAndQuitOrCloseEndsIt) {
    // The kernel hangs up (SIGHUP, then SIGCONT) a stopped process whose process group is orphaned when some
    // exit in the session is checked against that group; under a test runner whose parent lies outside the
    // session, the runner's group (which this test and its server share) is orphaned, and other tests' exits
    // would then kill the stopped server. A group of this test's own, whose parent (the runner) is in another
    // group of the same session, stays looked after for the test's whole life.
    ASSERT_EQ(setpgid(0, 0), 0);
    for (bool ignore : {false, true})
        for (bool close : {false, true}) {
            std::string variant = std::string(ignore ? "SIGCHLD ignored" : "SIGCHLD default") +
                                  (close ? ", client_close" : ", client_quit");
            ClientServerRun run;
            std::string tone = run.dir.file("tone.wav");
            ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "0.2", "sine", "440"}));
            ChildSignalIgnored guard(ignore);
            ASSERT_TRUE(run.open()) << run.client.error;
            run.client.sendTimeoutMs = 300;
            pid_t pid = run.client.serverPid;
            ASSERT_EQ(kill(pid, SIGSTOP), 0);

            // Filled until a send finds no room (one try each), with commands and then with empty texts down
            // to the last byte: the queue of a stopped server stays full.
            int queued = 0;
            while (client_send_within(&run.client, "AMPL 0 0.5 0.5 0", 0) == 0)
                queued++;
            EXPECT_GT(queued, 10) << variant;
            while (client_send_within(&run.client, "", 0) == 0)
                queued++;
            expectEachFails(&run.client, serverCalls(&run.client, tone, 300), "the server is stopped",
                            variant.c_str());

            timespec begin;
            clock_gettime(CLOCK_MONOTONIC, &begin);
            if (close) {
                client_close(&run.client);
                EXPECT_EQ(run.client.commandQueue, -1) << variant;
            } else {
                EXPECT_EQ(client_quit(&run.client, 500), -1) << variant;
            }
            EXPECT_LT(msSince(begin), 10000) << variant << " hung";
            EXPECT_NE(std::string(run.client.error).find("it was killed"), std::string::npos)
                << variant << ": " << run.client.error;
            EXPECT_EQ(run.client.serverPid, 0) << variant;
            EXPECT_NE(kill(pid, 0), 0) << variant << ": the server still runs";
        }
}

TEST(ClientDeadline, KilledServerIsSeenAlsoWhenSigchldIsIgnored) {
    for (bool ignore : {false, true}) {
        const char* variant = ignore ? "SIGCHLD ignored" : "SIGCHLD default";
        ClientServerRun run;
        std::string tone = run.dir.file("tone.wav");
        ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "0.2", "sine", "440"}));
        ChildSignalIgnored guard(ignore);
        ASSERT_TRUE(run.open()) << run.client.error;
        ASSERT_EQ(kill(run.client.serverPid, SIGKILL), 0);

        // The receive is told the server ended long before its deadline of 20 s; every later call at once.
        expectEachFails(&run.client, serverCalls(&run.client, tone, 20000),
                        ignore ? "the server has ended" : "killed by signal 9", variant);

        EXPECT_EQ(run.client.serverPid, 0) << variant;
        EXPECT_EQ(run.client.statusKnown, ignore ? 0 : 1) << variant;
        int status = client_quit(&run.client, 2000);
        if (ignore) {
            EXPECT_EQ(status, 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        }
    }
}

// A program that never says "OK" cannot take a "QUIT" either: client_open ends it at its own deadline instead
// of waiting for it to quit, and leaves nothing behind.
TEST(ClientDeadline, OpenEndsAServerThatNeverSaysOkAtItsDeadline) {
    TempDir dir;
    std::string silent = dir.file("silent.sh");
    writeFile(silent, "#!/bin/sh\nexec sleep 60\n");
    ASSERT_EQ(chmod(silent.c_str(), 0755), 0);
    SoundClient client;
    client_init(&client);
    SoundClientStart start{silent.c_str(), nullptr, nullptr, nullptr, 0};
    timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    EXPECT_EQ(client_open(&client, &start, 500), -1);
    long long took = msSince(begin);
    // A kill and a reap after the deadline, on a loaded machine; waiting for a "QUIT" took two seconds more.
    EXPECT_LT(took, 1500) << "client_open asked for 500 ms";
    EXPECT_NE(std::string(client.error).find("no reply from the server within 500 ms"), std::string::npos)
        << client.error;
    EXPECT_EQ(client.serverPid, 0);
    EXPECT_EQ(client.commandQueue, -1);
    client_close(&client);
}

}  // namespace
