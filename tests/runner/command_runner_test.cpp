// Command runner: real programs started through zuvelonSystem, checked by the argument vectors they
// recorded, by the wait statuses returned and reaped, and by what the call printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "runner/command_runner.h"
#include "runner/runner_environment.h"
#include "test_support.h"

namespace {

const std::string recorderPath = ARGV_RECORDER_PATH;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// What argv_recorder writes for the given argument vector.
std::string recordOf(const std::vector<std::string>& argv) {
    std::string record = "argc " + std::to_string(argv.size()) + "\n";
    for (const auto& arg : argv)
        record += "[" + arg + "]\n";
    return record;
}

// True when the test process has no child at all, running or ended.
bool noChildLeft() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

enum class Run { NotRun, Foreground, Background };

struct RunnerCase {
    const char* name;
    // "%P" stands for the recording program, "%M" for a missing file, "%N" for a file without execute rights.
    std::string command;
    int padTo;  // when nonzero, the command's last word is lengthened with 'x' to this many characters
    int result;
    Run run;
    // The argument vector the recording program must have received (the last one padded like the command);
    // empty when it must not have recorded anything.
    std::vector<std::string> argv;
    int reapedStatus;     // background: the status of the child the test reaps itself
    bool failureMessage;  // "System call failed :<command>:\n" printed, otherwise nothing
};

void PrintTo(const RunnerCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::string> nine = {"%P", "a", "b", "c", "d", "e", "f", "g", "h", "i"};

const RunnerCase runnerCases[] = {
    // Words and arguments.
    {"NineArguments", "%P a b c d e f g h i", 0, 0, Run::Foreground, nine, 0, false},
    {"TwoBlanksGiveAnEmptyArgument", "%P a  b", 0, 0, Run::Foreground, {"%P", "a", "", "b"}, 0, false},
    {"ThreeBlanksGiveTwoEmptyArguments",
     "%P a   b",
     0,
     0,
     Run::Foreground,
     {"%P", "a", "", "", "b"},
     0,
     false},
    {"TabIsAnOrdinaryCharacter", "%P a\tb", 0, 0, Run::Foreground, {"%P", "a\tb"}, 0, false},
    {"NothingIsExpandedOrRedirected",
     "%P $HOME * ~ 'q r' \"s\" >out \\n",
     0,
     0,
     Run::Foreground,
     {"%P", "$HOME", "*", "~", "'q", "r'", "\"s\"", ">out", "\\n"},
     0,
     false},
    {"DoubleAmpersandIsAnArgument", "%P &&", 0, 0, Run::Foreground, {"%P", "&&"}, 0, false},
    {"AmpersandBeforeAWordIsAnArgument", "%P & x", 0, 0, Run::Foreground, {"%P", "&", "x"}, 0, false},
    {"WordEndingInAmpersandIsAnArgument", "%P a&", 0, 0, Run::Foreground, {"%P", "a&"}, 0, false},
    {"WordStartingWithAmpersandIsAnArgument", "%P &a", 0, 0, Run::Foreground, {"%P", "&a"}, 0, false},
    {"ExitCodeThreeGives768", "%P exit=3", 0, 768, Run::Foreground, {"%P", "exit=3"}, 0, false},
    {"ExitCode255", "%P exit=255", 0, 65280, Run::Foreground, {"%P", "exit=255"}, 0, false},

    // Programs that cannot be started.
    {"LeadingBlankMakesAnEmptyPath", " %P a", 0, 65280, Run::Foreground, {}, 0, false},
    {"MissingProgram", "%M a", 0, 65280, Run::Foreground, {}, 0, false},
    {"ProgramWithoutExecuteRights", "%N a", 0, 65280, Run::Foreground, {}, 0, false},
    {"NoSearchAlongPath", "true x", 0, 65280, Run::Foreground, {}, 0, false},

    // Length and word limits.
    {"CommandOf1999CharactersRuns", "%P y", 1999, 0, Run::Foreground, {"%P", "y"}, 0, false},
    {"CommandOf2000CharactersIsNotRun", "%P y", 2000, 0, Run::NotRun, {}, 0, false},
    {"MuchLongerCommandIsNotRun", "%P y", 70000, 0, Run::NotRun, {}, 0, false},
    {"ElevenWordsAreNotRun", "%P a b c d e f g h i j", 0, -1, Run::NotRun, {}, 0, false},
    {"BlankAfterTheTenthWordIsNotRun", "%P a b c d e f g h i ", 0, -1, Run::NotRun, {}, 0, false},
    {"MarkerAsEleventhWordIsNotRun", "%P a b c d e f g h i &", 0, -1, Run::NotRun, {}, 0, false},

    // Commands without a blank.
    {"PathAloneIsNotRun", "%P", 0, -1, Run::NotRun, {}, 0, true},
    {"EmptyCommandIsNotRun", "", 0, -1, Run::NotRun, {}, 0, true},
    {"AmpersandAloneIsNotRun", "&", 0, -1, Run::NotRun, {}, 0, true},
    {"TabIsNoBlank", "%P\t&", 0, -1, Run::NotRun, {}, 0, true},

    // The background.
    {"AmpersandRunsInTheBackground", "%P &", 0, 0, Run::Background, {"%P"}, 0, false},
    {"TrailingBlankRunsInTheBackground", "%P ", 0, 0, Run::Background, {"%P"}, 0, false},
    {"BackgroundWithArguments", "%P a exit=4 &", 0, 0, Run::Background, {"%P", "a", "exit=4"}, 1024, false},
    {"MarkerAsTenthWord",
     "%P a b c d e f g h &",
     0,
     0,
     Run::Background,
     {"%P", "a", "b", "c", "d", "e", "f", "g", "h"},
     0,
     false},
    {"EmptyWordBeforeTheMarkerIsPassed", "%P a  &", 0, 0, Run::Background, {"%P", "a", ""}, 0, false},
    {"TwoTrailingBlanksPassOneEmptyArgument", "%P  ", 0, 0, Run::Background, {"%P", ""}, 0, false},
    {"MissingProgramInTheBackground", "%M &", 0, 0, Run::Background, {}, 65280, false},
    {"BlankAloneRunsAnEmptyPathInTheBackground", " ", 0, 0, Run::Background, {}, 65280, false},
};

class CommandRunnerTable : public ::testing::TestWithParam<RunnerCase> {
   protected:
    TempDir dir;
    std::string savedCwd;

    void SetUp() override {
        ASSERT_EQ(recorderPath.find(' '), std::string::npos) << "the build path must not hold a blank";
        ASSERT_TRUE(noChildLeft()) << "a child from elsewhere would confuse the checks";
        writeFile(dir.file("plain"), "#!/bin/sh\n");
        chmod(dir.file("plain").c_str(), 0644);
        // An empty working directory: a bare name such as "true" resolves nowhere unless PATH is searched.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        savedCwd = cwd;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        setenv("ARGV_RECORD_FILE", dir.file("record").c_str(), 1);
        unsetenv("ARGV_RECORD_HOLD");
        unsetenv("ARGV_RECORD_SAY");
    }

    void TearDown() override {
        unsetenv("ARGV_RECORD_FILE");
        unsetenv("ARGV_RECORD_HOLD");
        if (!savedCwd.empty() && chdir(savedCwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << savedCwd;
    }

    std::string expand(const std::string& text) const {
        std::string out = replaceAll(text, "%P", recorderPath);
        out = replaceAll(out, "%M", dir.file("missing"));
        return replaceAll(out, "%N", dir.file("plain"));
    }

    bool recordExists() const {
        return access(dir.file("record").c_str(), F_OK) == 0;
    }
};

TEST_P(CommandRunnerTable, RunsAsTheLineSays) {
    const RunnerCase& c = GetParam();
    std::string command = expand(c.command);
    std::string pad = c.padTo > 0 ? std::string(c.padTo - command.size(), 'x') : "";
    command += pad;
    std::vector<std::string> argv;
    for (const auto& arg : c.argv)
        argv.push_back(expand(arg));
    if (!argv.empty())
        argv.back() += pad;
    bool held = c.run == Run::Background && !argv.empty();
    if (held)
        setenv("ARGV_RECORD_HOLD", dir.file("release").c_str(), 1);

    int result = 12345;
    std::string printed = captureStdout([&] { result = zuvelonSystem(command.c_str()); });

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, c.failureMessage ? "System call failed :" + command + ":\n" : "");

    if (c.run != Run::Background) {
        // Not run, or run and already waited for: no child remains, and the record, if any, is complete.
        EXPECT_TRUE(noChildLeft());
        if (argv.empty())
            EXPECT_FALSE(recordExists());
        else
            EXPECT_EQ(readFile(dir.file("record")), recordOf(argv));
        return;
    }

    if (held) {
        // The call has returned while the program still waits for its release.
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << strerror(errno);
        EXPECT_FALSE(recordExists());
        writeFile(dir.file("release"), "");
    }
    // The runner never reaps a background child; the test does, which also bounds the wait.
    int status = -1;
    pid_t reaped = waitpid(-1, &status, 0);
    EXPECT_GT(reaped, 0) << strerror(errno);
    EXPECT_EQ(status, c.reapedStatus);
    EXPECT_TRUE(noChildLeft());
    if (argv.empty())
        EXPECT_FALSE(recordExists());
    else
        EXPECT_EQ(readFile(dir.file("record")), recordOf(argv));
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandRunnerTable, ::testing::ValuesIn(runnerCases),
                         [](const ::testing::TestParamInfo<RunnerCase>& info) { return info.param.name; });

void runnerTest_exitHandler() {
    const char text[] = "exit handler ran\n";
    if (write(1, text, sizeof text - 1) < 0)
        _exit(93);
}

// The server's standard output is often a file, buffered: its text must come out once, and before the
// output of the program it starts. A child that cannot start its program runs none of the caller's exit
// handlers either.
TEST(CommandRunner, KeepsBufferedOutputOnceAndInOrder) {
    struct OrderCase {
        std::string command;
        std::string expected;
    };
    TempDir dir;
    const OrderCase cases[] = {
        {recorderPath + " a", "before\nchild says\nafter 0\n"},
        {dir.file("missing") + " a", "before\nafter 65280\n"},
    };
    for (const auto& c : cases) {
        std::string out = dir.file("out");
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!freopen(out.c_str(), "w", stdout) || setvbuf(stdout, nullptr, _IOFBF, 4096) != 0)
                _exit(90);
            setenv("ARGV_RECORD_SAY", "child says\n", 1);
            unsetenv("ARGV_RECORD_FILE");
            unsetenv("ARGV_RECORD_HOLD");
            atexit(runnerTest_exitHandler);
            printf("before\n");
            printf("after %d\n", zuvelonSystem(c.command.c_str()));
            fflush(stdout);
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << c.command;
        EXPECT_EQ(readFile(out), c.expected) << c.command;
    }
}

const char* interruptReleasePath;

void runnerTest_releaseOnAlarm(int) {
    int fd = open(interruptReleasePath, O_WRONLY | O_CREAT, 0600);
    if (fd >= 0)
        close(fd);
}

// A signal that interrupts the wait (a handler installed without restarting) does not end it early: the
// program is held until the handler releases it, so the wait is interrupted while the program still runs.
TEST(CommandRunner, WaitsAgainWhenTheWaitIsInterrupted) {
    TempDir dir;
    std::string release = dir.file("release"), record = dir.file("record");
    std::string command = recorderPath + " exit=5";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        interruptReleasePath = release.c_str();
        setenv("ARGV_RECORD_FILE", record.c_str(), 1);
        setenv("ARGV_RECORD_HOLD", release.c_str(), 1);
        struct sigaction action {};
        action.sa_handler = runnerTest_releaseOnAlarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        itimerval once{{0, 0}, {0, 100000}};
        if (sigaction(SIGALRM, &action, nullptr) != 0 || setitimer(ITIMER_REAL, &once, nullptr) != 0)
            _exit(94);
        int result = zuvelonSystem(command.c_str());
        _exit(result == 1280 ? 0 : result == -1 ? 1 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit status " << WEXITSTATUS(status) << " (1: the interrupted wait returned -1)";
    EXPECT_EQ(readFile(record), recordOf({recorderPath, "exit=5"}));
}

// Without a child process the call says the system's error for "fork" and returns -1, telling why; the
// process goes on.
TEST(CommandRunner, ReturnsWhenNoChildCanBeMade) {
    TempDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    std::string command = recorderPath + " a";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (outFd < 0 || errFd < 0)
            _exit(91);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The leak check at exit needs a thread of its own, which the process limit would refuse.
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
        execl(FORK_REFUSED_PATH, FORK_REFUSED_PATH, command.c_str(), static_cast<char*>(nullptr));
        _exit(92);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 42)
        GTEST_SKIP() << "this machine does not refuse a child process to an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(readFile(out), "pending\nreturned -1, no child: " + std::string(strerror(EAGAIN)) + "\n");
    EXPECT_EQ(readFile(err), std::string("fork: ") + strerror(EAGAIN) + "\n");
}

// A program started runs below its caller, whatever the caller's own priority: ten steps nicer (the system
// stops at 19), and under the normal policy when the caller has a real-time one. The caller is a child of
// the test's, given each priority in turn; what the program says of itself is compared.
TEST(CommandRunner, ProgramRunsBelowTheCaller) {
    struct PriorityCase {
        int callerNice;
        bool realTime;  // the caller under SCHED_RR
        std::string niceSaid, policySaid;
    };
    const PriorityCase cases[] = {
        {0, false, "10\n", "SCHED_OTHER"},  {5, false, "15\n", "SCHED_OTHER"},
        {12, false, "19\n", "SCHED_OTHER"}, {-5, false, "5\n", "SCHED_OTHER"},
        {0, true, "10\n", "SCHED_OTHER"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        std::string niceOut = dir.file("nice"), policyOut = dir.file("policy");
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setpriority(PRIO_PROCESS, 0, c.callerNice) != 0)
                _exit(80);
            sched_param realTime{};
            realTime.sched_priority = 1;
            if (c.realTime && sched_setscheduler(0, SCHED_RR, &realTime) != 0)
                _exit(81);
            if (!freopen(niceOut.c_str(), "w", stdout))
                _exit(90);
            zuvelonSystem("/usr/bin/nice --");
            if (!freopen(policyOut.c_str(), "w", stdout))
                _exit(90);
            zuvelonSystem("/usr/bin/chrt -p 0");
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 80 || WEXITSTATUS(status) == 81) {
            printf("a caller at nice %d%s is not allowed here; not tried\n", c.callerNice,
                   c.realTime ? " under SCHED_RR" : "");
            continue;
        }
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(readFile(niceOut), c.niceSaid) << "caller at nice " << c.callerNice;
        std::string policy = readFile(policyOut);
        EXPECT_NE(policy.find("policy: " + c.policySaid + "\n"), std::string::npos)
            << "caller at nice " << c.callerNice << (c.realTime ? " under SCHED_RR" : "") << ": " << policy;
    }
}

// The converter never plays: the OSS emulation preloaded into the server (by hand or by the server itself)
// is taken out of the program's LD_PRELOAD, everything else is passed on, and the server keeps its own.
TEST(CommandRunner, ProgramDoesNotInheritTheEmulationPreload) {
    const std::string pulsedsp = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";
    struct PreloadCase {
        std::string preload;
        std::string passed;
    };
    const PreloadCase cases[] = {
        {pulsedsp, ""},
        {"libaoss.so", ""},
        {"libm.so.6", "libm.so.6"},
        {"libaoss.so.0 libm.so.6", "libm.so.6"},
        {"libm.so.6:" + pulsedsp + "::libaoss.so", "libm.so.6"},
        {pulsedsp + ":libm.so.6 libdl.so.2", "libm.so.6:libdl.so.2"},
    };
    const char* saved = getenv("LD_PRELOAD");
    std::string savedValue = saved ? saved : "";
    for (const auto& c : cases) {
        setenv("LD_PRELOAD", c.preload.c_str(), 1);
        std::string printed = captureStdout([] { zuvelonSystem("/usr/bin/printenv LD_PRELOAD"); });
        EXPECT_EQ(printed, c.passed + "\n") << c.preload;
        EXPECT_EQ(getenv("LD_PRELOAD"), c.preload);
    }
    if (saved)
        setenv("LD_PRELOAD", savedValue.c_str(), 1);
    else
        unsetenv("LD_PRELOAD");
}

// Nor does it get the marker the server sets for itself when it starts anew under an emulation: a program
// that plays and starts the server in turn would take it for its own.
TEST(CommandRunner, ProgramDoesNotInheritTheEmulationMarker) {
    const char* saved = getenv("ZUVELON_SOUND_EMULATION");
    std::string savedValue = saved ? saved : "";
    setenv("ZUVELON_SOUND_EMULATION", "pulse:1", 1);
    std::string printed = captureStdout([] {
        zuvelonSystem("/usr/bin/printenv ZUVELON_SOUND_EMULATION");
        zuvelonSystem("/usr/bin/printenv PATH");
    });
    EXPECT_EQ(printed, std::string(getenv("PATH")) + "\n") << "only the marker is taken out";
    EXPECT_STREQ(getenv("ZUVELON_SOUND_EMULATION"), "pulse:1");
    if (saved)
        setenv("ZUVELON_SOUND_EMULATION", savedValue.c_str(), 1);
    else
        unsetenv("ZUVELON_SOUND_EMULATION");
}

// In the server, whose programs are its converters, a program gets what converting needs and nothing of the
// desktop: no display, bus or sound server address, no PATH that finds a program, no home.
TEST(CommandRunner, ConvertersGetAnEnvironmentForConvertingOnly) {
    TempDir dir;
    std::string out = dir.file("out");
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (outFd < 0)
            _exit(91);
        dup2(outFd, 1);
        // A desktop session's environment, as a browser started from it passes it on.
        clearenv();
        const char* session[][2] = {
            {"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so:libm.so.6"},
            {"DISPLAY", ":0"},
            {"WAYLAND_DISPLAY", "wayland-0"},
            {"PULSE_SERVER", "unix:/run/user/0/pulse/native"},
            {"XDG_RUNTIME_DIR", "/run/user/0"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
            {"SOX_OPTS", "--norm"},
            {"HOME", "/root"},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"LANG", "de_DE.UTF-8"},
            {"LC_ALL", "C"},
            {"TMPDIR", "/var/tmp"},
            {"ZUVELON_SOUND_EMULATION", "pulse:1"},
        };
        for (const auto& entry : session)
            setenv(entry[0], entry[1], 1);
        runnerConvertersOnly = true;
        zuvelonSystem("/usr/bin/env -0");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string printed = readFile(out);
    std::vector<std::string> entries;
    for (size_t from = 0, end; (end = printed.find('\0', from)) != std::string::npos; from = end + 1)
        entries.push_back(printed.substr(from, end - from));
    std::vector<std::string> expected = {"PATH=/nonexistent",
                                         "HOME=/dev/null",
                                         "PULSE_SERVER=unix:/nonexistent",
                                         "SDL_AUDIODRIVER=dummy",
                                         "LD_PRELOAD=libm.so.6",
                                         "LANG=de_DE.UTF-8",
                                         "LC_ALL=C",
                                         "TMPDIR=/var/tmp"};
    std::sort(entries.begin(), entries.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries, expected) << printed;
}

TEST(CommandRunner, IsExportedByTheServer) {
    ProgramRun run{"nm", {"nm", "-D", "--defined-only", SOUND_SERVER_PATH}, {}};
    run.separateStderr = true;
    ProgramResult nm = runProgram(run);
    EXPECT_EQ(nm.status, 0) << nm.err;
    EXPECT_NE(nm.output.find(" T zuvelonSystem\n"), std::string::npos) << nm.output;
}

}  // namespace
