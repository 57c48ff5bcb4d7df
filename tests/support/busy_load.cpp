// Busy loops on every processor: started as children that spin, ended and reaped, their processor time read
// back from /proc.
#include "busy_load.h"

#include <csignal>
#include <cstdio>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

int processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

bool BusyLoops::start(int count) {
    if (count < 0)
        count = processorsAvailable();
    pid_t parent = getpid();
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            // Ends with the test, also when the test is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(0);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        pids.push_back(pid);
    }
    return true;
}

void BusyLoops::stop() {
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    pids.clear();
}

double busyLoopsSeconds(const BusyLoops& loops) {
    double seconds = 0;
    long ticks = sysconf(_SC_CLK_TCK);
    for (pid_t pid : loops.pids) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        unsigned long user = 0, system = 0;
        if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                   &system) == 2)
            seconds += static_cast<double>(user + system) / static_cast<double>(ticks);
    }
    return seconds;
}
