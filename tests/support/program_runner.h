// Running programs from the tests: environment changes, collected output, an optional terminal, a deadline
// and an interrupt; in the foreground or left running in the background.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

// Environment changes for a child, applied in order over the inherited environment: "NAME=value" sets,
// "NAME" alone removes.
using EnvChanges = std::vector<std::string>;

struct ProgramRun {
    std::string program;            // a path, or a name without "/" looked up on PATH
    std::vector<std::string> argv;  // argv[0] included; may be empty
    EnvChanges env;
    bool separateStderr = false;    // standard error in ProgramResult::err rather than with standard output
    bool stderrOnTerminal = false;  // standard error is a pseudo-terminal; what it shows goes to err
    int timeoutMs = 20000;
    int interruptMs = -1;  // when >= 0, SIGINT to the program's process group this long after the start
};

struct ProgramResult {
    int status = -1;     // wait status; -1 when the program could not be run or timed out
    std::string output;  // standard output, and standard error unless kept apart
    std::string err;     // standard error when kept apart or on a terminal
};

// Runs the program to its end (standard input /dev/null, a process group of its own); killed at the
// deadline, when its output ends in "<timed out>".
ProgramResult runProgram(const ProgramRun& run);
// The same with the other settings at their defaults.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& argv,
                         const EnvChanges& env = {}, int timeoutMs = 20000);

// The second user of the tests that need one: uid and gid 65534 (nobody), no supplementary groups.
constexpr unsigned kSecondUser = 65534;
// A run of argv (argv[0] a path) as the second user, through setpriv; run by root only.
ProgramRun asSecondUser(const std::vector<std::string>& argv);

// A program started as runProgram starts it and left running; killed by the destructor if still running.
struct BackgroundProgram {
    pid_t pid = -1;
    int status = -1;  // wait status once it has ended
    std::string dir;  // holds its output files
    BackgroundProgram() = default;
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    ~BackgroundProgram();
    // Uses run's program, argv, env and output settings.
    bool start(const ProgramRun& run);
    // Waits for the end (collecting what the terminal shows); false on timeout (the program keeps running).
    bool wait(int timeoutMs);
    bool running();
    // SIGINT to its process group, as Ctrl-C on a terminal sends it.
    void interrupt();
    void kill();
    std::string output() const;
    std::string err() const;

   private:
    int terminal = -1;  // the pseudo-terminal's master side
    std::string terminalText;
    void readTerminal(int timeoutMs);
};
