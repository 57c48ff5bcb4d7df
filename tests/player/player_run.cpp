// Running sound_play in the tests, and measuring what it played into a capture.
#include "player_run.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

#include "dsp_standin_env.h"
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

bool soxMake(const std::string& path, const std::vector<std::string>& format,
             const std::vector<std::string>& effects) {
    std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    argv.insert(argv.end(), effects.begin(), effects.end());
    ProgramResult r = runProgram("/usr/bin/sox", argv);
    return r.status == 0;
}

Stereo loadCapture(const std::string& path) {
    Stereo s;
    DspCapture capture = readDspCapture(path);
    if (!capture.valid || capture.channels != 2 || capture.bits != 16)
        return s;
    s.rate = capture.rate;
    for (size_t i = 0; i + 1 < capture.samples.size(); i += 2) {
        s.left.push_back(capture.samples[i] / 32768.0);
        s.right.push_back(capture.samples[i + 1] / 32768.0);
    }
    return s;
}

void soundRegion(const Stereo& s, double level, size_t* first, size_t* last) {
    *first = 1;
    *last = 0;
    bool found = false;
    for (size_t i = 0; i < s.left.size(); i++) {
        if (std::fabs(s.left[i]) > level || std::fabs(s.right[i]) > level) {
            if (!found)
                *first = i;
            found = true;
            *last = i;
        }
    }
}

double rms(const std::vector<double>& x, size_t from, size_t to) {
    double sum = 0;
    if (to > x.size())
        to = x.size();
    if (to <= from)
        return 0;
    for (size_t i = from; i < to; i++)
        sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

double zeroCrossingHz(const std::vector<double>& x, size_t from, size_t to, int rate) {
    if (to > x.size())
        to = x.size();
    int crossings = 0;
    for (size_t i = from + 1; i < to; i++)
        if (x[i - 1] < 0 && x[i] >= 0)
            crossings++;
    return to > from ? crossings * static_cast<double>(rate) / static_cast<double>(to - from) : 0;
}

size_t longestQuiet(const Stereo& s, size_t from, size_t to, double level) {
    size_t best = 0, run = 0;
    for (size_t i = from; i < to && i < s.left.size(); i++) {
        if (std::fabs(s.left[i]) < level && std::fabs(s.right[i]) < level)
            best = std::max(best, ++run);
        else
            run = 0;
    }
    return best;
}
