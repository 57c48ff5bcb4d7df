// Starting a child with its exec failure reported, the running program's folder, removing a folder.
#include "client_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

// The errno the child wrote before it ended, or 0 when a successful exec closed the pipe.
int client_spawn_result(int readFd) {
    int err = 0;
    ssize_t n;
    do {
        n = read(readFd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(readFd);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

pid_t client_spawn(const char* program, char* const* argv, char* const* env, int outFd, bool search,
                   int* execError) {
    // The report pipe closes on a successful exec.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *execError = errno;
        return -1;
    }
    char* const* childEnv = env ? env : environ;
    pid_t pid = fork();
    if (pid < 0) {
        *execError = errno;
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // A program that ignores SIGCHLD would pass that on, and the child's own waits for its children
        // would then end without their status.
        signal(SIGCHLD, SIG_DFL);
        dup2(outFd, 1);
        dup2(outFd, 2);
        if (search)
            execvpe(program, argv, childEnv);
        else
            execve(program, argv, childEnv);
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    *execError = client_spawn_result(report[0]);
    return pid;
}

int client_program_dir(char* dir, size_t size) {
    dir[0] = '\0';
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (!slash || static_cast<size_t>(slash - self + 1) >= size)
        return -1;
    slash[1] = '\0';
    snprintf(dir, size, "%s", self);
    return 0;
}

void client_remove_folder(const char* path) {
    DIR* dir = opendir(path);
    if (dir) {
        int dirFd = dirfd(dir);
        while (dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlinkat(dirFd, entry->d_name, 0);
        closedir(dir);
    }
    rmdir(path);
}
