// A client that gives up on a server whose converter hangs ends the server, and nothing that the server
// started runs on after it, whichever program converts the file.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launched_server.h"
#include "midi_writer.h"
#include "test_clock.h"

namespace {

// Processes whose parent is this one, from /proc.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (proc) {
        dirent* entry = readdir(proc);
        if (!entry)
            break;
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, so read after the last one.
        size_t close = stat.rfind(')');
        int parent = 0;
        char state = 0;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid())
            children.push_back(pid);
    }
    if (proc)
        closedir(proc);
    return children;
}

TEST(GivenUp, NoProcessOfTheServerOutlivesIt) {
    SKIP_WITHOUT_NAMESPACES();
    // Whatever the server leaves behind comes to this process instead of to init, where it is seen and
    // reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Each program the server converts with, hanging in its place, for a file of its format.
    struct Case {
        const char* program;
        const char* name;
        std::string content;
    } cases[] = {
        {"/usr/bin/sox", "in.ogg", "never read"},
        {"/usr/bin/fluidsynth", "in.mid", midiFile({{0, 0, 69, 0.0, 0.5}})},
        {"/usr/bin/opusdec", "in.opus",
         "OggS" + std::string(22, '\0') + "\x01\x13OpusHead" + std::string(11, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TempDir marks;
        std::string pidFile = marks.file("pid"), input = marks.file(c.name);
        writeFile(input, c.content);
        StandinConverter converter("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile +
                                   "'; exec sleep 600");
        LaunchedServer server;
        ASSERT_TRUE(server.start({"LAUNCH_BIND=" + converter.script + ":" + c.program}))
            << server.client.error << server.output();
        ASSERT_TRUE(server.send("REGS " + input + " 5 0 1.0 0 0"));
        std::string pid;
        for (int i = 0; i < 2000 && pid.empty(); i++) {
            pid = readFile(pidFile);
            sleepMs(5);
        }
        ASSERT_FALSE(pid.empty()) << "the converter did not start";
        pid_t hung = std::stoi(pid);

        std::string reply = server.reply(1000);
        EXPECT_EQ(reply.rfind("<none: no reply from the server within 1000 ms", 0), 0u) << reply;
        // "QUIT" waits behind the conversion, so the library ends the server itself.
        client_close(&server.client);
        ASSERT_EQ(server.client.serverPid, 0);
        EXPECT_TRUE(WIFSIGNALED(server.client.exitStatus) && WTERMSIG(server.client.exitStatus) == SIGKILL)
            << "wait status " << server.client.exitStatus;

        int status = 0;
        pid_t reaped = 0;
        for (int i = 0; i < 1000 && reaped == 0; i++) {
            reaped = waitpid(hung, &status, WNOHANG);
            if (reaped == 0)
                sleepMs(10);
        }
        if (reaped == 0) {
            kill(hung, SIGKILL);
            waitpid(hung, nullptr, 0);
        }
        ASSERT_EQ(reaped, hung) << "the converter ran on after its server";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
        EXPECT_TRUE(childrenOfThisProcess().empty());
    }
}

}  // namespace
