// sound_play's helpers around outside programs and its scratch folder.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client_system.h"
#include "player_signals.h"
#include "player_tools.h"

namespace {

// Waits for the child; an ending signal to the player ends it first. -1 with why when it could not be
// reaped.
int tools_wait(pid_t pid, int* status, const char* name, char* error, size_t errorSize) {
    bool ended = false;
    // The ending signals are caught without SA_RESTART, so one that arrives here fails waitpid
    // with EINTR. The child is then killed once, and the loop goes on until it is reaped.
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) {
            snprintf(error, errorSize, "lost %s: %s", name, strerror(errno));
            return -1;
        }
        if (signals_stopped() && !ended) {
            kill(pid, SIGKILL);
            ended = true;
        }
    }
    return 0;
}

// The order matters: a child killed by tools_wait would otherwise be reported as ended by signal
// 9, and a program that could not be executed by its status instead of the reason.
void tools_describe(const char* name, int status, int execError, char* error, size_t errorSize) {
    if (signals_stopped())
        snprintf(error, errorSize, "interrupted while %s ran", name);
    else if (execError)
        snprintf(error, errorSize, "cannot run %s: %s", name, strerror(execError));
    else if (WIFEXITED(status))
        snprintf(error, errorSize, "%s failed with status %d", name, WEXITSTATUS(status));
    else
        snprintf(error, errorSize, "%s was ended by signal %d", name, WTERMSIG(status));
}

}  // namespace

int tools_run(const char* const* argv, const char* outputPath, char* error, size_t errorSize) {
    // Appending lets several runs share one output file, which is created readable by its owner
    // only.
    int fd = outputPath ? open(outputPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                        : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, errorSize, "cannot open %s: %s", outputPath ? outputPath : "/dev/null",
                 strerror(errno));
        return -1;
    }
    int execError = 0;
    // Pending text leaves the buffer before a new process exists, so no copy of it can be printed
    // twice.
    fflush(stdout);
    pid_t pid = client_spawn(argv[0], const_cast<char* const*>(argv), nullptr, fd, true, &execError);
    close(fd);
    if (pid < 0) {
        snprintf(error, errorSize, "cannot start %s: %s", argv[0], strerror(execError));
        return -1;
    }
    int status = 0;
    if (tools_wait(pid, &status, argv[0], error, errorSize) < 0)
        return -1;
    // A stopped run counts as failed even when the program itself exited with 0.
    if (!execError && !signals_stopped() && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    tools_describe(argv[0], status, execError, error, errorSize);
    return -1;
}

// mkdtemp replaces the six X in path itself and gives the folder mode 0700. A path cut short by
// size loses them, and the call fails.
int tools_make_workdir(const char* base, char* path, size_t size, char* error, size_t errorSize) {
    snprintf(path, size, "%s/sound_play.XXXXXX", base);
    if (mkdtemp(path))
        return 0;
    snprintf(error, errorSize, "cannot create a working folder in %s: %s", base, strerror(errno));
    return -1;
}

void tools_relay(const char* text) {
    const char* line = text;
    while (*line) {
        size_t n = strcspn(line, "\n");
        // Lines of only blanks are dropped: two spaces give n = 2 and a span of 2, while two
        // spaces and "ok" give 4 and 2 and are printed.
        if (n > 0 && strspn(line, " \t") < n)
            printf("    | %.*s\n", static_cast<int>(n), line);
        line += n;
        if (*line == '\n')
            line++;
    }
}

// With -n as its output sox writes no sound, only the picture. No shell is involved, so title and
// paths need no quoting.
int tools_spectrogram(const char* wav, const char* png, const char* title, char* error, size_t errorSize) {
    const char* argv[] = {"sox",  wav,  "-n",  "spectrogram", "-t", title,  "-x",
                          "1000", "-y", "257", "-o",          png,  nullptr};
    return tools_run(argv, nullptr, error, errorSize);
}
