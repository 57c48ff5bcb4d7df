// The command runner: cuts a command line at blanks and starts its program by path, without a shell.
// The server runs its audio converter through it; the program exports it with C linkage.
#include "runner/command_runner.h"
#include "runner/runner_environment.h"

#include <alloca.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

RunnerStart runnerLastStart = kRunnerStarted;
int runnerLastStartError = 0;

namespace {

// A command line of at most 1999 bytes plus its end mark; longer ones are not run at all.
constexpr size_t kRunnerCommandSize = 2000;
// The program's path and at most nine arguments, that is at most nine blanks.
constexpr int kRunnerMaxWords = 10;
// The child's own stack until its exec: enough for the few calls it makes and a lazy symbol binding.
constexpr size_t kRunnerChildStack = 64 * 1024;
// How much nicer than the caller a program runs: a conversion of minutes of sound takes a whole processor
// for seconds, and on a machine of two the caller's output must still get its turn at once.
constexpr int kRunnerNicer = 10;

// True for the last word that asks for the background: exactly "&", or nothing (a trailing blank).
bool runnerIsBackgroundMarker(const char* word) {
    return word[0] == '\0' || strcmp(word, "&") == 0;
}

// What the child needs between its start and its exec; all of it prepared by the caller, since the child
// runs in the caller's memory and must change nothing there.
struct RunnerChild {
    char* const* argv;
    char* const* envp;
    pid_t parent;
    bool foreground;
    const sigset_t* callerMask;
    const int* caughtSignals;  // signals the caller handles, ended by 0
    int execReport;            // the write end of a pipe closed by a successful exec; -1: none
};

// The child, in the caller's memory while the caller is suspended: no fork handlers of any library run,
// so the threads and shared memory of an OSS emulation in the caller are left untouched. Not instrumented:
// the sanitizer's bookkeeping of this stack would land in the caller's.
__attribute__((no_sanitize_address)) int runnerChildMain(void* arg) {
    RunnerChild* child = static_cast<RunnerChild*>(arg);
    // A foreground program is part of the caller's work: it must not run on once the caller is gone
    // (killed by a client that gave up on it, say). The caller may already have died before the request.
    if (child->foreground) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != child->parent)
            _exit(255);
    }
    // A handler of the caller's must never run here, in the caller's memory.
    for (const int* signal = child->caughtSignals; *signal != 0; signal++) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(*signal, &plain, nullptr);
    }
    // Below the caller: out of a real-time policy it may have, and ten steps nicer (the system stops at 19).
    sched_param normal{};
    int policy = sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        sched_setscheduler(0, SCHED_OTHER, &normal);
    setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + kRunnerNicer);
    sigprocmask(SIG_SETMASK, child->callerMask, nullptr);
    execve(child->argv[0], child->argv, child->envp);
    // The caller resumes only once this child has ended, so it reads this after the write.
    // Through a pipe, not the shared memory: under valgrind the child is a copy of the caller.
    int error = errno;
    if (child->execReport >= 0 && write(child->execReport, &error, sizeof error) < 0)
        _exit(255);
    _exit(255);
}

// Starts the child as a vfork does: the caller waits until the program has replaced the child's image or
// the child has ended. -1 with errno when no child can be made. Sets runnerLastStart and
// runnerLastStartError.
pid_t runnerSpawn(char* const* argv, bool foreground) {
    size_t entries = 0, preloadBytes = 0;
    runnerEnvironmentSize(&entries, &preloadBytes);
    char** envp = static_cast<char**>(alloca((entries + 1) * sizeof(char*)));
    char* preload = static_cast<char*>(alloca(preloadBytes + 1));
    int caught[NSIG];
    int caughtCount = 0;
    for (int signal = 1; signal < NSIG; signal++) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN)
            caught[caughtCount++] = signal;
    }
    caught[caughtCount] = 0;
    sigset_t all, callerMask;
    sigfillset(&all);
    RunnerChild child = {
        argv, runnerBuildEnvironment(envp, preload), getpid(), foreground, &callerMask, caught, -1};
    char* stack = static_cast<char*>(alloca(kRunnerChildStack));
    sigprocmask(SIG_SETMASK, &all, &callerMask);
    // Whether the exec failed, and why: the child writes its errno into the pipe, which a successful exec
    // closes. Without a pipe (no descriptor left) a failed exec shows only as the status 255.
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;
    child.execReport = report[1];
    pid_t pid = clone(runnerChildMain, stack + kRunnerChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    int saved = errno;
    sigprocmask(SIG_SETMASK, &callerMask, nullptr);
    int execError = 0;
    if (report[1] >= 0) {
        close(report[1]);
        // Ends at the child's exec or its end; an interrupted read is read again.
        ssize_t got;
        do
            got = read(report[0], &execError, sizeof execError);
        while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof execError))
            execError = 0;
        close(report[0]);
    }
    runnerLastStart = pid < 0 ? kRunnerNoChild : (execError != 0 ? kRunnerNoExec : kRunnerStarted);
    runnerLastStartError = pid < 0 ? saved : execError;
    errno = saved;
    return pid;
}

// Cuts the line at blanks into copy (kRunnerCommandSize bytes) and words (kRunnerMaxWords + 1 entries, the
// list ending with a null). Returns the count of blanks, -1 for a line too long or of too many words.
int runnerSplit(const char* command, char* copy, char** words) {
    if (strnlen(command, kRunnerCommandSize) >= kRunnerCommandSize)
        return -1;
    // An entry that holds no word stays null: it ends the argument list given to the program, whereas an
    // empty word (two blanks in a row) points at an end mark in the copy and is passed as an empty argument.
    memcpy(copy, command, strlen(command) + 1);
    for (int i = 0; i <= kRunnerMaxWords; i++)
        words[i] = nullptr;

    words[0] = copy;
    int blanks = 0;
    char* wordStart = copy;
    for (;;) {
        char* blank = strchr(wordStart, ' ');
        if (blank == nullptr)
            break;
        *blank = '\0';
        blanks++;
        if (blanks == kRunnerMaxWords)
            return -1;
        wordStart = blank + 1;
        words[blanks] = wordStart;
    }
    return blanks;
}

}  // namespace

void (*runnerWhileWaiting)(pid_t child) = nullptr;

extern "C" int zuvelonSystem(const char* command) {
    runnerLastStart = kRunnerStarted;
    runnerLastStartError = 0;
    if (strnlen(command, kRunnerCommandSize) >= kRunnerCommandSize)
        return 0;

    char copy[kRunnerCommandSize];
    // One entry more than words: the list given to the program always ends with a null.
    char* words[kRunnerMaxWords + 1];
    int blanks = runnerSplit(command, copy, words);
    if (blanks < 0)
        return -1;

    bool waitForChild = true;
    if (runnerIsBackgroundMarker(words[blanks])) {
        words[blanks] = nullptr;
        waitForChild = false;
    }

    if (blanks == 0) {
        printf("System call failed :%s:\n", command);
        return -1;
    }

    // The child shares standard output, often a file: text still buffered here must reach it before the
    // program's own output. The child never flushes its copy of the buffer (exec drops it, _exit skips it).
    fflush(stdout);
    // words[0] is never null here: with at least one blank the last word, the only one emptied, is later.
    pid_t child = runnerSpawn(words, waitForChild);
    if (child < 0) {
        // One start refused (the process limit reached for a moment, say) costs that command alone.
        perror("fork");
        return -1;
    }
    if (!waitForChild)
        return 0;
    if (runnerWhileWaiting != nullptr)
        runnerWhileWaiting(child);
    int status = 0;
    for (;;) {
        pid_t waited = waitpid(child, &status, 0);
        if (waited == child)
            return status;
        if (waited < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

pid_t runnerStart(const char* command) {
    runnerLastStart = kRunnerStarted;
    runnerLastStartError = 0;
    char copy[kRunnerCommandSize];
    char* words[kRunnerMaxWords + 1];
    int blanks = runnerSplit(command, copy, words);
    if (blanks <= 0 || runnerIsBackgroundMarker(words[blanks])) {
        errno = EINVAL;
        return -1;
    }
    fflush(stdout);
    // Dies with the caller as a foreground program does: nobody else would ever reap it or read its file.
    return runnerSpawn(words, true);
}
