// Busy loops on every processor this process may run on, for tests whose sound must hold while the machine is
// loaded; a conversion load beside them is the test's own.
#pragma once
#include <sys/types.h>
#include <vector>

// The processors this process may run on (its affinity mask: 2 under `taskset -c 0,1`).
int processorsAvailable();

// Child processes that spin without a pause, one per processor by default, at the nice level of the test (so
// as urgent as an ordinary program); each ends with the test even when the test dies.
struct BusyLoops {
    std::vector<pid_t> pids;
    BusyLoops() = default;
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        stop();
    }
    // count < 0: processorsAvailable(). False when a loop could not be started (those started run on).
    bool start(int count = -1);
    // Ends and reaps every loop.
    void stop();
};

// Processor time (user + system, in seconds) that the loops have used so far, read from /proc: how busy they
// kept the machine.
double busyLoopsSeconds(const BusyLoops& loops);
