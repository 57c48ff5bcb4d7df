// Stands in for the sound server in a SERVER_VALGRIND build: runs the real server under valgrind's memcheck
// with its argument vector unchanged, so argument 0 still carries the Client_IPC word.
//
// Valgrind gives its program, as argument 0, the program name exactly as it was written on valgrind's command
// line, and looks a name without "/" up on PATH. So a link named exactly like argument 0 ("INIT 1234") that
// points at the server is made in a directory put first on PATH, and valgrind is given that name. An argument
// 0 that cannot be a file name of its own (empty, with "/", beginning with "-", "." or "..", too long, or no
// argument vector at all) goes to the server directly, without valgrind: only the start-up tests use those.
// Each run logs to VALGRIND_LOG_DIR/server.RUN.PID.log (RUN: user and start time, shared with its children);
// memcheck errors make the server end with status 97.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static bool usableName(const char* name) {
    size_t n = strlen(name);
    return n > 0 && n < 250 && strchr(name, '/') == nullptr && name[0] != '-' && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// A link dir/name to the server; an existing one is replaced atomically when it points elsewhere.
static bool linkName(const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (strcmp(target, REAL_SERVER_PATH) == 0)
            return true;
    }
    std::string temporary = dir + "/.link." + std::to_string(getpid());
    unlink(temporary.c_str());
    return symlink(REAL_SERVER_PATH, temporary.c_str()) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
}

int main(int argc, char** argv) {
    if (argc < 1 || !usableName(argv[0])) {
        execv(REAL_SERVER_PATH, argv);
        fprintf(stderr, "valgrind_server: exec %s: %s\n", REAL_SERVER_PATH, strerror(errno));
        return 127;
    }
    // Servers of other users (the second-user test) log beside root's and keep their links apart.
    for (const char* shared : {VALGRIND_NAMES_DIR, VALGRIND_LOG_DIR})
        if (mkdir(shared, 01777) == 0)
            chmod(shared, 01777);
    std::string names = std::string(VALGRIND_NAMES_DIR) + "/" + std::to_string(geteuid());
    // Its mode set whatever the umask of the server's user (a test starts one under 0277).
    mkdir(names.c_str(), 0700);
    chmod(names.c_str(), 0700);
    if (!linkName(names, argv[0])) {
        fprintf(stderr, "valgrind_server: cannot link %s/%s: %s\n", names.c_str(), argv[0], strerror(errno));
        return 127;
    }
    const char* path = getenv("PATH");
    std::string newPath = names + (path && *path ? std::string(":") + path : "");
    setenv("PATH", newPath.c_str(), 1);

    // Process ids come round again in a long run, also as another user's, whose log valgrind could then not
    // create (and its converter child would fail): the name also holds this start's user and time.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string run =
        std::to_string(geteuid()) + "-" + std::to_string(now.tv_sec) + "-" + std::to_string(now.tv_nsec);
    setenv("SERVER_VALGRIND_RUN", run.c_str(), 1);
    std::string logOption =
        std::string("--log-file=") + VALGRIND_LOG_DIR + "/server.%q{SERVER_VALGRIND_RUN}.%p.log";
    std::vector<const char*> args = {
        "valgrind",        "--tool=memcheck",    "--error-exitcode=97", "--track-origins=yes",
        "--leak-check=no", "--read-var-info=no", logOption.c_str(),     argv[0]};
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/valgrind", const_cast<char* const*>(args.data()));
    fprintf(stderr, "valgrind_server: exec /usr/bin/valgrind: %s\n", strerror(errno));
    return 127;
}
