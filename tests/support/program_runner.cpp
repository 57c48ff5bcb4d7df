// Running programs from the tests: environment changes, collected output, an optional terminal, a deadline
// and an interrupt; in the foreground or left running in the background.
#include "program_runner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_clock.h"
#include "test_support.h"

// Starts child programs with a changed environment, empty input and their output sent to files or
// a pseudo-terminal, then waits for them against a deadline. runProgram drives a BackgroundProgram
// through start and wait, with an interrupt between two waits when one is asked for, and kills it
// if the deadline passes. A positive pid marks a child not yet reaped; wait and kill set it to -1
// after reaping. Output must be read before the object goes, since its destructor deletes the
// directory that holds it.
extern char** environ;

namespace {

std::vector<std::string> changedEnvironment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        env.push_back(*e);
    for (const auto& change : changes) {
        // Without "=" the name is the whole entry, so "A" removes the variable, while "A=" is one
        // character longer and sets it empty.
        std::string name = change.substr(0, change.find('='));
        bool set = change.size() > name.size();
        bool placed = false;
        for (auto it = env.begin(); it != env.end();) {
            // The "=" is part of the comparison so that a change to PATH leaves PATHS alone. The
            // first match is replaced in place and further duplicates are erased.
            if (it->compare(0, name.size() + 1, name + "=") != 0) {
                ++it;
            } else if (set && !placed) {
                *it++ = change;
                placed = true;
            } else {
                it = env.erase(it);
            }
        }
        if (set && !placed)
            env.push_back(change);
    }
    return env;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged until exec. The closing null is the end mark exec needs.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool BackgroundProgram::start(const ProgramRun& run) {
    char templ[] = "/tmp/sndtest.XXXXXX";
    char* p = mkdtemp(templ);
    if (!p)
        return false;
    dir = p;
    std::string outPath = dir + "/out", errPath = dir + "/err";
    // Everything the child needs is made before fork.
    std::vector<std::string> argvStore = run.argv, envStore = changedEnvironment(run.env);
    std::vector<char*> argv = pointersTo(argvStore), envp = pointersTo(envStore);
    int terminalChild = -1;
    if (run.stderrOnTerminal && openpty(&terminal, &terminalChild, nullptr, nullptr, nullptr) != 0)
        return false;
    pid = fork();
    if (pid == 0) {
        // A group of its own, as a job on a terminal: the interrupt goes to the whole group, as Ctrl-C does.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sharing out's descriptor also shares its file offset, so the two streams follow each
        // other instead of overwriting.
        int err = run.stderrOnTerminal ? terminalChild
                  : run.separateStderr ? open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                       : out;
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (terminal >= 0)
            close(terminal);
        // A name without "/" is looked up on the PATH of the changed environment, as a shell would.
        environ = envp.data();
        execvp(run.program.c_str(), argv.data());
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and an early
    // interrupt() finds it.
    if (pid > 0)
        setpgid(pid, pid);
    // While the parent held this side open, reading the terminal would not report that the program
    // had closed it.
    if (terminalChild >= 0)
        close(terminalChild);
    return pid > 0;
}

// Also serves as the pause in wait's loop: each path without data takes about timeoutMs, so the
// loop does not spin.
void BackgroundProgram::readTerminal(int timeoutMs) {
    if (terminal < 0) {
        sleepMs(timeoutMs);
        return;
    }
    pollfd p{terminal, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n > 0)
        terminalText.append(buffer, static_cast<size_t>(n));
    else
        sleepMs(timeoutMs);  // the other side is closed; what it showed has been read
}

bool BackgroundProgram::wait(int timeoutMs) {
    if (pid <= 0)
        return true;
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 || nowMs() >= deadline)
            return false;
        // Draining the terminal while waiting keeps a program that writes a lot from blocking on a
        // full terminal buffer.
        readTerminal(1);
    }
    pid = -1;
    // What the terminal still holds.
    if (terminal >= 0) {
        // A descendant of the program may still hold the terminal open, and a blocking read would
        // then hang here.
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = read(terminal, buffer, sizeof buffer)) > 0)
            terminalText.append(buffer, static_cast<size_t>(n));
        close(terminal);
        terminal = -1;
    }
    return true;
}

// Not a pure query: when the program has ended, this reaps it, stores its status and collects the
// remaining terminal text.
bool BackgroundProgram::running() {
    return !wait(0);
}

void BackgroundProgram::interrupt() {
    // The negative pid addresses the whole process group.
    if (pid > 0)
        ::kill(-pid, SIGINT);
}

void BackgroundProgram::kill() {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    status = -1;
    pid = -1;
}

std::string BackgroundProgram::output() const {
    return readFile(dir + "/out");
}

std::string BackgroundProgram::err() const {
    // With a terminal no err file is created, so only the terminal text counts; otherwise that
    // text is empty.
    return terminalText + readFile(dir + "/err");
}

BackgroundProgram::~BackgroundProgram() {
    kill();
    if (terminal >= 0)
        close(terminal);
    if (!dir.empty()) {
        unlink((dir + "/out").c_str());
        unlink((dir + "/err").c_str());
        rmdir(dir.c_str());
    }
}

ProgramResult runProgram(const ProgramRun& run) {
    ProgramResult result;
    BackgroundProgram program;
    if (!program.start(run)) {
        result.output = std::string("cannot start ") + run.program + ": " + strerror(errno);
        return result;
    }
    bool ended;
    // With interruptMs 500 and timeoutMs 20000 the program gets 500 ms, then SIGINT, then 19500 ms
    // to end. An interrupt at or after the deadline is not sent.
    if (run.interruptMs >= 0 && run.interruptMs < run.timeoutMs) {
        ended = program.wait(run.interruptMs);
        if (!ended) {
            program.interrupt();
            ended = program.wait(run.timeoutMs - run.interruptMs);
        }
    } else {
        ended = program.wait(run.timeoutMs);
    }
    if (!ended)
        program.kill();
    result.status = ended ? program.status : -1;
    result.output = program.output() + (ended ? "" : "<timed out>");
    result.err = program.err();
    return result;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                         const EnvChanges& env, int timeoutMs) {
    ProgramRun run;
    run.program = program;
    run.argv = argv;
    run.env = env;
    run.timeoutMs = timeoutMs;
    return runProgram(run);
}

ProgramRun asSecondUser(const std::vector<std::string>& argv) {
    ProgramRun run;
    run.program = "/usr/bin/setpriv";
    // The "--" ends setpriv's own options, so options in argv reach the program.
    run.argv = {"setpriv", "--reuid=" + std::to_string(kSecondUser), "--regid=" + std::to_string(kSecondUser),
                "--clear-groups", "--"};
    run.argv.insert(run.argv.end(), argv.begin(), argv.end());
    return run;
}
