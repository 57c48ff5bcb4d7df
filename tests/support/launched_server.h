// A real server for end-to-end, entry, fault and load tests, started through the launcher: on the device
// stand-in or without it, optionally with a converter of the test's own bound over /usr/bin/sox in a private
// mount namespace and a working directory.
#pragma once
#include <string>
#include <vector>

#include "sound_client.h"
#include "test_support.h"

// A program put in place of /usr/bin/sox: a shell script whose last argument, the output file, is "$out".
struct StandinConverter {
    TempDir dir;
    std::string script = dir.file("converter");
    // body: shell commands for interpreter; mode: the script's permission bits.
    explicit StandinConverter(const std::string& body, unsigned mode = 0755,
                              const std::string& interpreter = "/bin/sh");
    // The launcher setting that binds it; empty reason when private mount namespaces work here.
    std::string bind() const;
    static std::string unavailableReason();
};

// Skips the test where a converter of the test's own cannot be put in place.
#define SKIP_WITHOUT_NAMESPACES()                                \
    do {                                                         \
        std::string why = StandinConverter::unavailableReason(); \
        if (!why.empty())                                        \
            GTEST_SKIP() << why;                                 \
    } while (0)

// A running server on a fresh queue pair, started through the launcher, its output collected in a file;
// stopped and cleaned on destruction.
struct LaunchedServer {
    SoundClient client;
    TempDir dir;
    std::string outputPath = dir.file("server.out");
    std::string capturePath = dir.file("capture.wav");
    std::string logPath = dir.file("dsp.log");
    // 1: the server plays the exact way, which the server's own tests and most others look into; 0: live.
    int exact = 1;

    LaunchedServer();
    ~LaunchedServer();
    LaunchedServer(const LaunchedServer&) = delete;
    LaunchedServer& operator=(const LaunchedServer&) = delete;

    // On the device stand-in, capturing into capturePath and logging into logPath. Creates the queues unless
    // the test already did; launch: LAUNCH_* entries; standin: further DSP_STANDIN_* entries. False (with
    // client.error) when the server does not come up.
    bool start(const std::vector<std::string>& launch = {}, const std::vector<std::string>& standin = {},
               bool waitReady = true);
    // Without the stand-in unless env brings it: only env added to the environment, argv0 as argument 0
    // (empty: "INIT K").
    bool startBare(const std::vector<std::string>& env = {}, const std::string& argv0 = "",
                   bool waitReady = true);
    bool send(const std::string& text);
    // Next reply, or "<none: reason>" on timeout or when the server ended.
    std::string reply(int timeoutMs = 30000);
    // Sends "REGS " + rest and returns its reply.
    std::string regs(const std::string& rest);
    // Paced "AMPL" commands for one slot, about one every 10 ms.
    void drive(int slot, const char* amplitude, const char* balance, int count);
    // Sends "QUIT"; the exit code, -1000 - status for a signal, -1 when it did not end.
    int quit();
    int waitExit(int timeoutMs = 10000);
    std::string output() const {
        return readFile(outputPath);
    }
};

// The exit code in a wait status, -1000 - status for a signal, -1 for -1 (no status).
int exitCodeOf(int status);
