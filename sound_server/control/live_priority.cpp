// The live way's rendering priority. The server sleeps between looks at the device and renders a few
// milliseconds of sound at each, so a real-time priority costs the rest of the system next to nothing,
// while on a busy or small machine it is what keeps a normal-priority load from delaying a block past the
// few queued. An OSS emulation passes the blocks on from a thread of its own, which must be as prompt: it
// is started with the device's opening and takes the priority from the server. The converters must not:
// once the device is open, SCHED_RESET_ON_FORK gives every child the normal priority back (the runner then
// lowers it for them). A server that takes much more than that (run under memcheck, or on a machine far too
// slow for its sources) would take a processor from everything else: it goes back to the normal priority.
#include "control/live_priority.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace {

// The lowest real-time priority: above every normal process, below whatever the system runs in real time
// (a sound server's own threads, interrupt threads).
constexpr int kLiveRealTimePriority = 1;
// Where real time is refused, a raised priority, as root gets: well ahead of normal loads.
constexpr int kLiveNice = -10;

enum class Taken { normal, realTime, raised };
Taken taken = Taken::normal;

int livePolicy() {
    return taken == Taken::realTime ? SCHED_RR : SCHED_OTHER;
}

// The share of one processor the process may take over a window before it gives its priority up: the
// rendering takes a few percent.
constexpr double kLiveShareLimit = 0.3;
constexpr long long kLiveWindowMs = 1000;
long long windowStartMs = -1;
long long windowStartCpuNs = 0;

long long liveProcessCpuNs() {
    timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<long long>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

// Every thread of the process back at the normal policy and nice 0, its children too.
void liveGiveUpPriority() {
    DIR* tasks = opendir("/proc/self/task");
    sched_param param = {};
    if (tasks == nullptr) {
        sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
        setpriority(PRIO_PROCESS, 0, 0);
        return;
    }
    while (dirent* entry = readdir(tasks)) {
        int tid = atoi(entry->d_name);
        if (tid <= 0)
            continue;
        sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
    }
    closedir(tasks);
}

}  // namespace

void livePriorityRaise() {
    sched_param param = {};
    param.sched_priority = kLiveRealTimePriority;
    if (sched_setscheduler(0, SCHED_RR, &param) == 0) {
        taken = Taken::realTime;
        return;
    }
    if (setpriority(PRIO_PROCESS, 0, kLiveNice) == 0)
        taken = Taken::raised;
}

void livePriorityKeepToItself() {
    if (taken == Taken::normal)
        return;
    // The flag also takes a negative nice back to 0 in the children.
    sched_param param = {};
    param.sched_priority = taken == Taken::realTime ? kLiveRealTimePriority : 0;
    sched_setscheduler(0, livePolicy() | SCHED_RESET_ON_FORK, &param);
}

void livePriorityWatch(long long nowMs) {
    if (taken == Taken::normal)
        return;
    // The process's processor time is a system call (it adds up every thread's): read only at a window's
    // ends, not at every wake of the loop.
    bool inWindow = windowStartMs >= 0 && nowMs >= windowStartMs;
    if (inWindow && nowMs - windowStartMs < kLiveWindowMs)
        return;
    long long cpu = liveProcessCpuNs();
    if (!inWindow) {
        windowStartMs = nowMs;
        windowStartCpuNs = cpu;
        return;
    }
    long long wallMs = nowMs - windowStartMs;
    double share = static_cast<double>(cpu - windowStartCpuNs) / (static_cast<double>(wallMs) * 1e6);
    windowStartMs = nowMs;
    windowStartCpuNs = cpu;
    if (share <= kLiveShareLimit)
        return;
    printf(
        "SoundServer: the live rendering took %.0f%% of a processor at priority %s; it goes on at the "
        "normal priority\n",
        share * 100, livePriorityName());
    liveGiveUpPriority();
    taken = Taken::normal;
}

const char* livePriorityName() {
    switch (taken) {
        case Taken::realTime:
            return "round-robin 1";
        case Taken::raised:
            return "nice -10";
        case Taken::normal:
            break;
    }
    return "normal";
}
