// Test launcher for the server: optionally enters a directory and a private mount namespace with one file
// bound over another (a recording converter over /usr/bin/sox), then executes LAUNCH_PROGRAM with its own
// argument vector unchanged, so argument 0 still carries the Client_IPC word.
//   LAUNCH_PROGRAM  the program to execute (required)
//   LAUNCH_DIR      working directory for it
//   LAUNCH_BIND     "SOURCE:TARGET": SOURCE is bound over TARGET inside a new mount namespace
// Exits 77 with a message when the namespace or the bind is not permitted, 127 when the exec fails.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
        if (unshare(CLONE_NEWNS) != 0) {
            fprintf(stderr, "launcher: unshare(CLONE_NEWNS): %s\n", strerror(errno));
            return 77;
        }
        // Keep the bind inside this namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fprintf(stderr, "launcher: making / private: %s\n", strerror(errno));
            return 77;
        }
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fprintf(stderr, "launcher: bind %s over %s: %s\n", source.c_str(), target.c_str(),
                    strerror(errno));
            return 77;
        }
    }
    if (const char* dir = getenv("LAUNCH_DIR")) {
        if (chdir(dir) != 0) {
            fprintf(stderr, "launcher: chdir %s: %s\n", dir, strerror(errno));
            return 2;
        }
    }
    execv(program, argv);
    fprintf(stderr, "launcher: exec %s: %s\n", program, strerror(errno));
    return 127;
}
