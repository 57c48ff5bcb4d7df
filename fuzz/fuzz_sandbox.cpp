// Private namespaces for a fuzz target: the command target creates and removes /tmp/soundN.wav files as the
// server does, which must never touch the files that tests and a running server share.
#include "fuzz_sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <climits>
#include <sys/mount.h>
#include <sys/stat.h>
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

// Where this program lies in the machine's /tmp (a clone built under /tmp), the top folder there that holds
// it is bound into the private /tmp at the same path: libFuzzer's workers start it again by that path, and
// the corpus and logs lie beside it. oldTmp: the machine's /tmp, opened before it was covered.
static void sandboxKeepProgramFolder(int oldTmp) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    if (strncmp(self, "/tmp/", 5) != 0)
        return;
    char top[PATH_MAX];
    snprintf(top, sizeof top, "%s", self + 5);
    char* slash = strchr(top, '/');
    if (slash)
        *slash = '\0';
    char source[PATH_MAX + 32], target[PATH_MAX + 8];
    snprintf(source, sizeof source, "/proc/self/fd/%d/%s", oldTmp, top);
    snprintf(target, sizeof target, "/tmp/%s", top);
    if ((mkdir(target, 0755) != 0 && errno != EEXIST) ||
        mount(source, target, nullptr, MS_BIND | MS_REC, nullptr) != 0)
        sandboxFail("keeping the program's folder in the private /tmp");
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
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0)
        sandboxFail("opening /tmp");
    if (mount("fuzztmp", "/tmp", "ramfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        sandboxFail("mounting a private /tmp");
    sandboxKeepProgramFolder(oldTmp);
    close(oldTmp);
}
