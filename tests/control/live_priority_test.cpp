// The live way's rendering priority in-process, each case in a child of its own: taken where the system
// allows it, kept while the process takes little of a processor, given up once it takes much.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "control/live_hold.h"
#include "control/live_priority.h"
#include "test_support.h"

namespace {

// Runs body in a child; its exit status (0 when every check in it held), or -1.
int inChild(int (*body)()) {
    fflush(stdout);
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool realTimeNow() {
    return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

// Looks as the loop does for 1.3 s, either sleeping between looks or spinning.
void lookFor(bool spin) {
    long long end = liveNowMs() + 1300;
    while (liveNowMs() < end) {
        livePriorityWatch(liveNowMs());
        if (!spin) {
            timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// 0: real time taken and kept; 1: not taken (allowed here? see 2); 2: lost.
int sleepingKeepsIt() {
    livePriorityRaise();
    livePriorityKeepToItself();
    if (!realTimeNow())
        return 1;
    lookFor(false);
    return realTimeNow() ? 0 : 2;
}

int spinningGivesItUp() {
    livePriorityRaise();
    livePriorityKeepToItself();
    if (!realTimeNow())
        return 1;
    lookFor(true);
    if (realTimeNow())
        return 2;
    // The children of a process that gave it up start at the normal priority too.
    return inChild([] {
        return (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER &&
                       getpriority(PRIO_PROCESS, 0) >= 0
                   ? 0
                   : 3;
    });
}

int realTimeAllowed() {
    sched_param param = {};
    param.sched_priority = 1;
    return sched_setscheduler(0, SCHED_RR, &param) == 0 ? 0 : 1;
}

TEST(LivePriority, KeptWhileTheLooksSleepGivenUpWhenTheySpin) {
    if (inChild(realTimeAllowed) != 0)
        GTEST_SKIP() << "the real-time policy is not allowed here";
    EXPECT_EQ(inChild(sleepingKeepsIt), 0) << "1: not taken, 2: given up while sleeping";
    std::string said =
        captureStdout([] { EXPECT_EQ(inChild(spinningGivesItUp), 0) << "1: not taken, 2: kept"; });
    EXPECT_NE(said.find("SoundServer: the live rendering took"), std::string::npos) << said;
    EXPECT_NE(said.find("of a processor at priority round-robin 1; it goes on at the normal priority"),
              std::string::npos)
        << said;
}

}  // namespace
