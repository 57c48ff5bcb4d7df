// Running sound_play in the tests.
#include "player_run.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/wait.h>

#include "program_runner.h"
#include "test_clock.h"
#include "test_support.h"

std::vector<std::string> playerEnv(std::vector<std::string> extra) {
    if (TEST_SANITIZED) {
        const char* asan = getenv("ASAN_OPTIONS");
        std::string options = asan && *asan ? std::string(asan) + ":" : "";
        extra.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    }
    return extra;
}

namespace {

// The exit status, or -1 when the player did not end in time or died by a signal.
PlayerResult playerResult(const ProgramResult& r) {
    bool exited = r.status != -1 && WIFEXITED(r.status);
    return {exited ? WEXITSTATUS(r.status) : -1, r.output + r.err};
}

// True when a process other than the player has path among its arguments.
bool converterReads(const std::string& path, pid_t player) {
    DIR* proc = opendir("/proc");
    bool found = false;
    while (proc && !found) {
        dirent* entry = readdir(proc);
        if (!entry)
            break;
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0 || pid == player)
            continue;
        std::string args = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        found = args.find('\0' + path + '\0') != std::string::npos;
    }
    if (proc)
        closedir(proc);
    return found;
}

// The player's tests look into the exact way's captures (22050 Hz, its blocks and pacing) unless live.
ProgramRun playerRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     bool live = false) {
    ProgramRun run;
    run.program = SOUND_PLAY_PATH;
    run.argv = {SOUND_PLAY_PATH};
    if (!live)
        run.argv.push_back("--exact");
    // In a valgrind build the player starts the server under memcheck, whose start on a busy machine with two
    // processors outlasts the player's 5 s default wait for "OK": it waits 30 s, within the runs' own bounds.
    // A --server or --wait of the case comes later and wins.
    if (TEST_VALGRIND)
        run.argv.insert(run.argv.end(), {"--server", SOUND_SERVER_PATH, "--wait", "30"});
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = env;
    return run;
}

}  // namespace

PlayerResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       bool onTerminal, int timeoutMs) {
    ProgramRun run = playerRun(args, env);
    run.stderrOnTerminal = onTerminal;
    run.timeoutMs = timeoutMs;
    return playerResult(runProgram(run));
}

PlayerResult runPlayerLive(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ProgramRun run = playerRun(args, env, true);
    run.timeoutMs = 60000;
    return playerResult(runProgram(run));
}

PlayerResult runPlayerIn(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    ProgramRun run = playerRun(args, env);
    run.timeoutMs = 60000;
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir};
    argv.insert(argv.end(), run.argv.begin(), run.argv.end());
    run.program = "/bin/sh";
    run.argv = argv;
    return playerResult(runProgram(run));
}

PlayerResult runPlayerInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  int interruptMs) {
    ProgramRun run = playerRun(args, env);
    run.timeoutMs = 60000;
    run.interruptMs = interruptMs;
    return playerResult(runProgram(run));
}

PlayerResult runPlayerSignalled(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                int signal, bool toGroup, int afterMs, const std::string& converting) {
    BackgroundProgram player;
    if (!player.start(playerRun(args, env)))
        return {-1, "the player could not be started"};
    if (converting.empty()) {
        sleepMs(afterMs);
    } else {
        // On a loaded machine the files before it may take seconds to convert (other servers hold the
        // shared slot files meanwhile): the signal waits until the server's converter reads this one.
        long long deadline = nowMs() + 60000;
        while (!converterReads(converting, player.pid) && nowMs() < deadline && player.running())
            sleepMs(10);
    }
    kill(toGroup ? -player.pid : player.pid, signal);
    ProgramResult r;
    if (player.wait(60000))
        r.status = player.status;
    r.output = player.output();
    r.err = player.err();
    return playerResult(r);
}
