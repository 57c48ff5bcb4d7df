// parec on the sink's monitor through a pipe; each read is stamped with the monotonic clock.
#include "listener_recorder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Runs parec as a child process and keeps its samples together with the moment each read returned.
// recorderStart makes the pipe, spawns parec and starts the thread in recorderRead, which adds
// samples and arrivals under the lock; the query functions take the same lock, so they can be
// called while recording goes on. recorderFrameAt turns a clock moment into a frame number, and
// recorderTake copies frames out from such a number. recorderStop ends the child first, so that
// the reader meets the end of the pipe and can be joined.
int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void recorderRead(TimedRecorder* r) {
    std::vector<char> buffer(16384);
    std::string partial;
    for (;;) {
        ssize_t got = read(r->fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        // Stamped before the lock is taken, so that waiting for a query to finish does not make
        // the arrival look late.
        int64_t at = monotonicNs();
        partial.append(buffer.data(), static_cast<size_t>(got));
        // A read can end inside a 4-byte stereo frame: of 4098 bytes, 4096 are stored now and 2
        // wait in partial for the next read.
        size_t whole = partial.size() / 4 * 4;
        std::lock_guard<std::mutex> hold(r->lock);
        size_t before = r->samples.size();
        r->samples.resize(before + whole / 2);
        memcpy(r->samples.data() + before, partial.data(), whole);
        partial.erase(0, whole);
        r->arrivals.push_back({at, static_cast<int64_t>(r->samples.size() / 2)});
    }
}

}  // namespace

bool recorderStart(TimedRecorder* r, const std::vector<std::string>& env, std::string* why) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> args = {"/usr/bin/parec",
                                     "--device=desk.monitor",
                                     "--format=s16le",
                                     "--rate=" + std::to_string(r->rate),
                                     "--channels=2",
                                     "--raw",
                                     "--latency-msec=" + std::to_string(r->latencyMs)};
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int failed = posix_spawn(&r->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the reader would never see the end of the pipe
    // once parec exits and recorderStop would hang in join.
    close(pipeFds[1]);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (failed != 0) {
        close(pipeFds[0]);
        r->pid = -1;
        *why = std::string("cannot start parec: ") + strerror(failed);
        return false;
    }
    r->fd = pipeFds[0];
    r->reader = std::thread(recorderRead, r);
    return true;
}

void recorderStop(TimedRecorder* r) {
    if (r->pid > 0) {
        kill(r->pid, SIGINT);
        int status;
        waitpid(r->pid, &status, 0);
        r->pid = -1;
    }
    if (r->reader.joinable())
        r->reader.join();
    // Closed only after the join, since the reader thread uses the descriptor until then.
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

int64_t recorderFrameAt(TimedRecorder* r, int64_t ns) {
    std::lock_guard<std::mutex> hold(r->lock);
    // The origin (the moment of frame 0) as the earliest arrivals near the moment show it; frames the
    // recorder lost move it only for the moments close to the loss.
    const int64_t around = kRecorderAlignNs;
    bool found = false;
    double origin = 0;
    for (const auto& a : r->arrivals) {
        if (a.first < ns - around || a.first > ns + around)
            continue;
        // Frame 0's moment as this arrival implies it: 48000 frames in by 2.0 s at 48000 Hz put it
        // at 1.0 s. Delay can only push this later, hence the minimum.
        double o = static_cast<double>(a.first) - static_cast<double>(a.second) * 1e9 / r->rate;
        if (!found || o < origin)
            origin = o;
        found = true;
    }
    if (!found)
        return -1;
    return static_cast<int64_t>((static_cast<double>(ns) - origin) * r->rate / 1e9);
}

Stereo recorderTake(TimedRecorder* r, int64_t first, int64_t count) {
    std::lock_guard<std::mutex> hold(r->lock);
    Stereo s;
    s.rate = r->rate;
    int64_t frames = static_cast<int64_t>(r->samples.size() / 2);
    first = std::max<int64_t>(first, 0);
    int64_t last = std::min(first + count, frames);
    for (int64_t i = first; i < last; i++) {
        s.left.push_back(r->samples[static_cast<size_t>(2 * i)] / 32768.0);
        s.right.push_back(r->samples[static_cast<size_t>(2 * i + 1)] / 32768.0);
    }
    return s;
}

double recorderSpreadMs(TimedRecorder* r) {
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->arrivals.empty())
        return 0;
    std::vector<double> offsets, late;
    for (const auto& a : r->arrivals)
        offsets.push_back(static_cast<double>(a.first) - static_cast<double>(a.second) * 1e9 / r->rate);
    // Against the earliest near each, as recorderFrameAt aligns.
    const int64_t around = kRecorderAlignNs;
    // Arrival times never decrease, so both ends of the window only move forward. The window holds
    // arrival i itself and is therefore never empty.
    size_t low = 0, high = 0;
    for (size_t i = 0; i < offsets.size(); i++) {
        while (r->arrivals[low].first < r->arrivals[i].first - around)
            low++;
        while (high < offsets.size() && r->arrivals[high].first <= r->arrivals[i].first + around)
            high++;
        double earliest = *std::min_element(offsets.begin() + static_cast<long>(low),
                                            offsets.begin() + static_cast<long>(high));
        late.push_back(offsets[i] - earliest);
    }
    // With 200 arrivals k is 190, with one it is 0, so it stays a valid index; nth_element puts
    // the value of that rank there without a full sort.
    size_t k = late.size() * 95 / 100;
    std::nth_element(late.begin(), late.begin() + static_cast<long>(k), late.end());
    return late[k] / 1e6;
}
