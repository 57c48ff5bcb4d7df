// Test program for the command runner: runs one command where no child process can be made, to show that
// the runner then returns, telling why, and the process goes on. Exit 42: this machine cannot refuse a child
// to this process.
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/command_runner.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    // The process limit does not bind a privileged user, so drop to an unprivileged one first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return 42;
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
        return 42;
    pid_t probe = fork();
    if (probe == 0)
        _exit(0);
    if (probe > 0) {
        waitpid(probe, nullptr, 0);
        return 42;
    }
    // Left in the buffer on purpose: it must come out once, and before what follows.
    printf("pending\n");
    int result = zuvelonSystem(argv[1]);
    printf("returned %d%s%s\n", result, runnerLastStart == kRunnerNoChild ? ", no child: " : "",
           runnerLastStart == kRunnerNoChild ? strerror(runnerLastStartError) : "");
    return 7;
}
