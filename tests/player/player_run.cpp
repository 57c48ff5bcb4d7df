// Running sound_play in the tests.
#include "player_run.h"

#include <csignal>
#include <cstdlib>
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

ProgramRun playerRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    ProgramRun run;
    run.program = SOUND_PLAY_PATH;
    run.argv = {SOUND_PLAY_PATH};
    // In a valgrind build the player starts the server under memcheck; a --server of the case comes later
    // and wins.
    if (TEST_VALGRIND)
        run.argv.insert(run.argv.end(), {"--server", SOUND_SERVER_PATH});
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
                                int signal, bool toGroup, int afterMs) {
    BackgroundProgram player;
    if (!player.start(playerRun(args, env)))
        return {-1, "the player could not be started"};
    sleepMs(afterMs);
    kill(toGroup ? -player.pid : player.pid, signal);
    ProgramResult r;
    if (player.wait(60000))
        r.status = player.status;
    r.output = player.output();
    r.err = player.err();
    return playerResult(r);
}
