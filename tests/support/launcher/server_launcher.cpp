// Test launcher for the server: optionally enters a directory and a private mount namespace with one file
// bound over another (a recording converter over /usr/bin/sox), then executes LAUNCH_PROGRAM with its own
// argument vector, so argument 0 still carries the Client_IPC word.
//   LAUNCH_PROGRAM  the program to execute (required)
//   LAUNCH_DIR      working directory for it
//   LAUNCH_BIND     "SOURCE:TARGET": SOURCE is bound over TARGET inside a new mount namespace
//   LAUNCH_TMP      a directory bound over /tmp inside a new mount namespace: the server's own /tmp; where
//   the
//                   program (a build tree in a clone under /tmp) lies in the old /tmp, its top folder there
//                   is bound into the new one at the same path, so the program and its build stay reachable
//   LAUNCH_UMASK    the umask, octal
//   LAUNCH_FILE_LIMIT  RLIMIT_FSIZE in bytes (with no core files: a converter stopped there dumps none)
//   LAUNCH_USER     a user id to become (its group id too) after the namespace is made
//   LAUNCH_NPROC    RLIMIT_NPROC, set after LAUNCH_USER (a privileged user is not bound by it)
//   LAUNCH_ARGUMENT one more argument after the launcher's own (the server's way of playing, "--live")
// Exits 77 with a message when the namespace or the bind is not permitted, 127 when the exec fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A private mount namespace, once; false after saying why.
bool launchNamespace() {
    static bool made = false;
    if (made)
        return true;
    if (unshare(CLONE_NEWNS) != 0) {
        fprintf(stderr, "launcher: unshare(CLONE_NEWNS): %s\n", strerror(errno));
        return false;
    }
    // Keep the binds inside this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "launcher: making / private: %s\n", strerror(errno));
        return false;
    }
    made = true;
    return true;
}

// The top folder under /tmp of path ("/tmp/clone/build/x" gives "clone"), or "" where path is not under /tmp.
std::string launchTopUnderTmp(const char* path) {
    std::string p = path;
    if (p.compare(0, 5, "/tmp/") != 0)
        return "";
    size_t end = p.find('/', 5);
    return p.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

// Binds /tmp over with tmp, keeping the folder of the old /tmp that holds program at its path.
bool launchPrivateTmp(const char* tmp, const char* program) {
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0) {
        fprintf(stderr, "launcher: open /tmp: %s\n", strerror(errno));
        return false;
    }
    if (mount(tmp, "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "launcher: bind %s over /tmp: %s\n", tmp, strerror(errno));
        close(oldTmp);
        return false;
    }
    std::string top = launchTopUnderTmp(program);
    bool kept = true;
    if (!top.empty()) {
        std::string source = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top, target = "/tmp/" + top;
        if ((mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            fprintf(stderr, "launcher: keeping %s in the new /tmp: %s\n", target.c_str(), strerror(errno));
            kept = false;
        }
    }
    close(oldTmp);
    return kept;
}

bool launchLimit(int resource, const char* value, const char* what) {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = strtoull(value, nullptr, 10);
    if (setrlimit(resource, &limit) == 0)
        return true;
    fprintf(stderr, "launcher: %s %s: %s\n", what, value, strerror(errno));
    return false;
}

}  // namespace

int main(int, char** argv) {
    const char* program = getenv("LAUNCH_PROGRAM");
    if (!program) {
        fprintf(stderr, "launcher: LAUNCH_PROGRAM not set\n");
        return 2;
    }
    if (const char* bind = getenv("LAUNCH_BIND")) {
        std::string spec = bind;
        size_t colon = spec.find(':');
        if (colon == std::string::npos) {
            fprintf(stderr, "launcher: LAUNCH_BIND needs SOURCE:TARGET\n");
            return 2;
        }
        std::string source = spec.substr(0, colon), target = spec.substr(colon + 1);
        if (!launchNamespace())
            return 77;
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fprintf(stderr, "launcher: bind %s over %s: %s\n", source.c_str(), target.c_str(),
                    strerror(errno));
            return 77;
        }
    }
    if (const char* tmp = getenv("LAUNCH_TMP")) {
        if (!launchNamespace() || !launchPrivateTmp(tmp, program))
            return 77;
    }
    if (const char* mask = getenv("LAUNCH_UMASK"))
        umask(static_cast<mode_t>(strtoul(mask, nullptr, 8)));
    if (const char* bytes = getenv("LAUNCH_FILE_LIMIT")) {
        if (!launchLimit(RLIMIT_FSIZE, bytes, "RLIMIT_FSIZE") ||
            !launchLimit(RLIMIT_CORE, "0", "RLIMIT_CORE"))
            return 2;
    }
    if (const char* user = getenv("LAUNCH_USER")) {
        unsigned id = static_cast<unsigned>(strtoul(user, nullptr, 10));
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            fprintf(stderr, "launcher: becoming user %u: %s\n", id, strerror(errno));
            return 77;
        }
    }
    if (const char* count = getenv("LAUNCH_NPROC")) {
        if (!launchLimit(RLIMIT_NPROC, count, "RLIMIT_NPROC"))
            return 2;
    }
    if (const char* dir = getenv("LAUNCH_DIR")) {
        if (chdir(dir) != 0) {
            fprintf(stderr, "launcher: chdir %s: %s\n", dir, strerror(errno));
            return 2;
        }
    }
    std::vector<char*> arguments;
    for (char** a = argv; *a != nullptr; a++)
        arguments.push_back(*a);
    if (char* more = getenv("LAUNCH_ARGUMENT"))
        arguments.push_back(more);
    arguments.push_back(nullptr);
    execv(program, arguments.data());
    fprintf(stderr, "launcher: exec %s: %s\n", program, strerror(errno));
    return 127;
}
