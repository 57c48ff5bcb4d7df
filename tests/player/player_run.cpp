// Running sound_play in the tests, and measuring what it played into a capture.
#include "player_run.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dsp_standin_env.h"
#include "test_clock.h"
#include "test_support.h"

extern char** environ;

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

std::vector<std::string> playerEnv(std::vector<std::string> extra) {
    if (TEST_SANITIZED) {
        const char* asan = getenv("ASAN_OPTIONS");
        std::string options = asan && *asan ? std::string(asan) + ":" : "";
        extra.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    }
    return extra;
}

namespace {

PlayerResult runPlayerWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           bool onTerminal, int timeoutMs, int interruptMs) {
    std::vector<std::string> argvStore = {SOUND_PLAY_PATH};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = mergedEnv(env);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {-1, "pipe failed"};
    int terminal = -1, terminalChild = -1;
    if (onTerminal && openpty(&terminal, &terminalChild, nullptr, nullptr, nullptr) != 0)
        return {-1, "openpty failed"};
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, as a job on a terminal: the interrupt goes to the whole group, as Ctrl-C does.
        setpgid(0, 0);
        dup2(pipeFds[1], 1);
        dup2(onTerminal ? terminalChild : pipeFds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(pipeFds[1]);
    if (terminalChild >= 0)
        close(terminalChild);
    std::string output;
    long long start = nowMs(), deadline = start + timeoutMs;
    bool interrupted = interruptMs < 0;
    bool pipeOpen = true;
    while (pipeOpen && nowMs() < deadline) {
        if (!interrupted && nowMs() - start >= interruptMs) {
            kill(-pid, SIGINT);
            interrupted = true;
        }
        pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {terminal, POLLIN, 0}};
        if (poll(fds, terminal >= 0 ? 2 : 1, 100) <= 0)
            continue;
        char buffer[4096];
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
            else if (i == 0)
                pipeOpen = false;
        }
    }
    if (pipeOpen)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // What the terminal still holds.
    if (terminal >= 0) {
        char buffer[4096];
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(terminal, buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(n));
        close(terminal);
    }
    close(pipeFds[0]);
    if (pipeOpen || !WIFEXITED(status))
        return {-1, output};
    return {WEXITSTATUS(status), output};
}

}  // namespace

PlayerResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       bool onTerminal, int timeoutMs) {
    return runPlayerWith(args, env, onTerminal, timeoutMs, -1);
}

PlayerResult runPlayerInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  int interruptMs) {
    return runPlayerWith(args, env, false, 60000, interruptMs);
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
