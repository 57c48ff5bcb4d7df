// A real server for end-to-end, entry, fault and load tests, started through the launcher.
#include "launched_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "dsp_standin_env.h"
#include "test_clock.h"

StandinConverter::StandinConverter(const std::string& body, unsigned mode, const std::string& interpreter) {
    // "$out" is the last argument, where the real converter writes.
    // The server gives its converters a PATH that finds no program; the test's own finds the usual ones.
    writeFile(script, "#!" + interpreter + "\nPATH=/usr/bin:/bin\nfor out; do :; done\n" + body + "\n");
    chmod(script.c_str(), mode);
}

std::string StandinConverter::bind() const {
    return "LAUNCH_BIND=" + script + ":/usr/bin/sox";
}

std::string StandinConverter::unavailableReason() {
    // Probed once per process by binding an empty file over the converter's path and running
    // /bin/true; an empty reason means that it worked.
    static std::string reason = [] {
        TempDir d;
        writeFile(d.file("x"), "");
        ProgramResult probe =
            runProgram(SERVER_LAUNCHER_PATH, {"probe"},
                       {"LAUNCH_PROGRAM=/bin/true", "LAUNCH_BIND=" + d.file("x") + ":/usr/bin/sox"});
        return probe.status == 0 ? std::string() : "no private mount namespace here: " + probe.output;
    }();
    return reason;
}

LaunchedServer::LaunchedServer() {
    client_init(&client);
}

LaunchedServer::~LaunchedServer() {
    client_close(&client);
}

// Both starts: through the launcher, with env added to the environment.
static bool launchServer(LaunchedServer& server, std::vector<std::string> env, const std::string& argv0,
                         bool waitReady) {
    SoundClient& client = server.client;
    // Queues a test has created beforehand are kept; a negative id means there are none yet.
    if (client.commandQueue < 0 && client_create_queues(&client, 0) < 0)
        return false;
    env.push_back(std::string("LAUNCH_PROGRAM=") + SOUND_SERVER_PATH);
    // These pointers lead into env's own strings, so env must be complete by now and stay
    // unchanged until the start call returns.
    std::vector<const char*> envp;
    for (const auto& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart s{SERVER_LAUNCHER_PATH, argv0.empty() ? nullptr : argv0.c_str(), envp.data(),
                       server.outputPath.c_str(), server.exact};
    if (client_start_server(&client, &s) < 0)
        return false;
    // Without waitReady, true means only that the start call succeeded.
    return !waitReady || client_wait_ready(&client, 20000) == 0;
}

bool LaunchedServer::start(const std::vector<std::string>& launch, const std::vector<std::string>& standin,
                           bool waitReady) {
    std::vector<std::string> env = dspStandinEnv(capturePath, logPath, standin);
    env.insert(env.end(), launch.begin(), launch.end());
    return launchServer(*this, env, "", waitReady);
}

bool LaunchedServer::startBare(const std::vector<std::string>& env, const std::string& argv0,
                               bool waitReady) {
    return launchServer(*this, env, argv0, waitReady);
}

bool LaunchedServer::send(const std::string& text) {
    return client_send(&client, text.c_str()) == 0;
}

std::string LaunchedServer::reply(int timeoutMs) {
    char text[512];
    // The failure comes back as text, so a comparison in a test fails with the reason shown.
    if (client_receive(&client, text, sizeof text, timeoutMs) < 0)
        return std::string("<none: ") + client.error + ">";
    return text;
}

int exitCodeOf(int status) {
    if (status == -1)
        return -1;
    // Keeps a death by signal apart from exit codes: wait status 9 (SIGKILL) gives -1009, while -1
    // is passed through from the client call.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}

int LaunchedServer::quit() {
    return exitCodeOf(client_quit(&client, 20000));
}

int LaunchedServer::waitExit(int timeoutMs) {
    return exitCodeOf(client_wait_exit(&client, timeoutMs));
}

std::string LaunchedServer::regs(const std::string& rest) {
    if (!send("REGS " + rest))
        return std::string("<not sent: ") + client.error + ">";
    return reply();
}

void LaunchedServer::drive(int slot, const char* amplitude, const char* balance, int count) {
    std::string text = "AMPL " + std::to_string(slot) + " " + amplitude + " " + balance + " 0";
    // Paced at 10 ms, so a count of 100 keeps commands coming for at least one second; replies are
    // not read here.
    for (int i = 0; i < count; i++) {
        EXPECT_TRUE(send(text)) << client.error;
        sleepMs(10);
    }
}
