// Private namespaces for a fuzz target: the command target creates and removes /tmp/soundN.wav files as the
// server does, which must never touch the files that tests and a running server share.
#include "fuzz_sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

static void sandboxFail(const char* what) {
    fprintf(stderr, "fuzz sandbox: %s: %s\n", what, strerror(errno));
    _exit(2);
}

static void sandboxWriteFile(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)))
        sandboxFail(path);
    close(fd);
}

void fuzzSandboxEnter() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWIPC;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        sandboxFail("unshare");
    if (uid != 0) {
        char map[64];
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        sandboxWriteFile("/proc/self/uid_map", map);
        sandboxWriteFile("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
        sandboxWriteFile("/proc/self/gid_map", map);
    }
    // Without this a root process's tmpfs would propagate back to the machine's /tmp.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        sandboxFail("making / private");
    if (mount("fuzztmp", "/tmp", "ramfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        sandboxFail("mounting a private /tmp");
}
