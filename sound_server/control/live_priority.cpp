// The live way's rendering priority. The server sleeps between looks at the device and renders a few
// milliseconds of sound at each, so a real-time priority costs the rest of the system next to nothing,
// while on a busy or small machine it is what keeps a normal-priority load from delaying a block past the
// few queued. An OSS emulation passes the blocks on from a thread of its own, which must be as prompt: it
// is started with the device's opening and takes the priority from the server. The converters must not:
// once the device is open, SCHED_RESET_ON_FORK gives every child the normal priority back (the runner then
// lowers it for them).
#include "control/live_priority.h"

#include <sched.h>
#include <sys/resource.h>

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
