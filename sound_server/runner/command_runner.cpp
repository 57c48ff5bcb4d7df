// The command runner: cuts a command line at blanks and starts its program by path, without a shell.
// The server runs its audio converter through it; the program exports it with C linkage.
#include "runner/command_runner.h"
#include "runner/runner_environment.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A command line of at most 1999 bytes plus its end mark; longer ones are not run at all.
constexpr size_t kRunnerCommandSize = 2000;
// The program's path and at most nine arguments, that is at most nine blanks.
constexpr int kRunnerMaxWords = 10;

// True for the last word that asks for the background: exactly "&", or nothing (a trailing blank).
bool runnerIsBackgroundMarker(const char* word) {
    return word[0] == '\0' || strcmp(word, "&") == 0;
}

}  // namespace

extern "C" int zuvelonSystem(const char* command) {
    if (strnlen(command, kRunnerCommandSize) >= kRunnerCommandSize)
        return 0;

    char copy[kRunnerCommandSize];
    // An entry that holds no word stays null: it ends the argument list given to the program, whereas an
    // empty word (two blanks in a row) points at an end mark in the copy and is passed as an empty argument.
    char* words[kRunnerMaxWords];
    memcpy(copy, command, strlen(command) + 1);
    for (int i = 0; i < kRunnerMaxWords; i++)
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
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        exit(1);
    }
    if (child == 0) {
        // A foreground program is part of the caller's work: it must not run on once the caller is gone
        // (killed by a client that gave up on it, say). The caller may already have died before the request.
        if (waitForChild) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(255);
        }
        runnerDropEmulationPreload();
        // words[0] is never null here: with at least one blank the last word, the only one emptied, is later.
        execl(words[0], words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7],
              words[8], words[9], static_cast<char*>(nullptr));
        _exit(255);
    }

    if (!waitForChild)
        return 0;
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
