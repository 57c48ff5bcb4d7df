// The listener benchmark's scenes: a panned and a still tone, a sweep, two tones, three kinds of latency
// events and two processor-time stretches.
#include "listener_scenes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "listener_sounds.h"

// Plays each named scene through the Voices it is given and prints moments, stream details and
// processor times on standard output. scenePlay picks the scene by name, loads its files and hands
// over to sceneGlide, sceneOnce, sceneEvents or sceneBusy. The files must already lie in the
// directory, as sceneWriteFiles leaves them. Waits run on CLOCK_MONOTONIC, the clock the marks are
// printed in, so a mark can be compared with times another process takes from that clock.
const std::vector<std::string> kScenes = {"pan",         "still",        "sweep",      "tones",    "step",
                                          "switch_busy", "switch_quiet", "cpu_levels", "cpu_still"};

namespace {

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute, so a sleep broken by a signal is simply started again without growing
// longer, and a moment already past returns at once.
void sleepUntil(int64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

void pause(double seconds) {
    sleepUntil(nowNs() + static_cast<int64_t>(seconds * 1e9));
}

void mark(const std::string& scene, const char* what, int64_t ns) {
    printf("mark %s %s %lld\n", scene.c_str(), what, static_cast<long long>(ns));
    // Output to a pipe or file is buffered in blocks; flushing hands each mark over as it happens.
    fflush(stdout);
}

double selfSeconds() {
    rusage use;
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Moves (or holds) a source across the scene's stretch with a level each 10 ms, marking its ends.
void sceneGlide(const std::string& scene, Voices& v, double fromPan, double toPan) {
    // The level is set before the source is switched on, so that it starts at the pan the glide
    // begins from.
    v.level(0, 1, fromPan);
    v.turn(0, true);
    mark(scene, "on", nowNs());
    pause(0.6);
    int64_t begin = nowNs();
    mark(scene, "begin", begin);
    const int steps = 300;
    for (int i = 0; i <= steps; i++) {
        // Each step is due at begin plus i times 10 ms, so one late step does not delay those
        // after it. The 301 levels span 3 s; from -1 to 1, step 150 lands on pan 0. A held source
        // gets the same calls with an unchanged pan.
        sleepUntil(begin + static_cast<int64_t>(i) * 10000000);
        v.level(0, 1, fromPan + (toPan - fromPan) * i / steps);
    }
    mark(scene, "end", nowNs());
    pause(0.4);
    v.turn(0, false);
}

// For files loaded without looping: seconds has to cover the whole sound, because the source is
// switched off when it has passed.
void sceneOnce(const std::string& scene, Voices& v, double seconds) {
    v.level(0, 1, 0);
    pause(0.1);
    mark(scene, "on", nowNs());
    v.turn(0, true);
    pause(seconds);
    v.turn(0, false);
}

// Ten events at moments that fall anywhere in a block: each marked just before its call.
void sceneEvents(const std::string& scene, Voices& v, const std::function<void()>& start,
                 const std::function<void()>& stop) {
    // A fixed seed gives the same series of waits on each run, so that ways of playing are
    // compared over the same pattern.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitterMs(0, 47);
    pause(0.5);
    for (int e = 0; e < kLatencyEvents; e++) {
        // Waits 250 to 297 ms; with the 150 ms the sound stays on, events start roughly 400 to 447
        // ms apart.
        pause(0.25 + jitterMs(random) / 1000.0);
        mark(scene, "event", nowNs());
        start();
        pause(0.15);
        stop();
    }
    pause(0.3);
    (void)v;
}

// Passes on selected lines of what pactl lists, for all streams of the daemon it reaches. When
// pactl fails, its complaint is discarded and the scene goes on without stream lines.
void sceneStream(const std::string& scene) {
    FILE* p = popen("pactl list sink-inputs 2>/dev/null", "r");
    if (!p)
        return;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string text(line);
        // The stream's format line ("s16le 2ch 48000Hz") is the one that names a rate.
        if (text.find("Hz") != std::string::npos || text.find("Buffer Latency") != std::string::npos ||
            text.find("Sink Latency") != std::string::npos ||
            text.find("application.name") != std::string::npos) {
            size_t start = text.find_first_not_of(" \t");
            text = text.substr(start == std::string::npos ? 0 : start);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            printf("stream %s %s\n", scene.c_str(), text.c_str());
        }
    }
    pclose(p);
    fflush(stdout);
}

// Each thread of a process so far: its name, its processor seconds and the times it slept of its own accord
// (each one a wake to come).
struct ThreadUse {
    std::string name;
    double seconds = 0;
    long sleeps = 0;
};

// Reads /proc/PID/task; a process that is gone, or a pid of -1, gives an empty map.
std::map<int, ThreadUse> sceneThreads(pid_t pid) {
    std::map<int, ThreadUse> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return threads;
    while (dirent* entry = readdir(dir)) {
        // The entries "." and ".." turn into 0 here and are skipped.
        int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        std::string task = tasks + "/" + entry->d_name;
        std::ifstream in(task + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A thread's name may itself hold spaces or parentheses, so it is taken from the first "("
        // to the last ")" and fields are counted only after it.
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // The text now starts at field 3, the state; fields 14 and 15 are user and system time in
        // clock ticks. At 100 ticks a second, 120 and 30 make 1.5 s.
        for (int index = 3; index <= 15 && fields >> field; index++)
            if (index >= 14)
                ticks += std::stod(field);
        ThreadUse use;
        use.name = text.substr(open + 1, close - open - 1);
        use.seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                use.sleeps = std::atol(line.substr(line.find(':') + 1).c_str());
        threads[tid] = use;
    }
    closedir(dir);
    return threads;
}

// Where a process's time over the stretch went, thread by thread (threads of one name added up): seconds
// and wakes a second.
void scenePrintThreads(const std::string& scene, const char* who, const std::map<int, ThreadUse>& before,
                       const std::map<int, ThreadUse>& after, double seconds) {
    std::map<std::string, ThreadUse> byName;
    for (const auto& t : after) {
        auto b = before.find(t.first);
        ThreadUse& sum = byName[t.second.name];
        // A thread that started during the stretch is missing from before and counts from zero;
        // one that ended during it is missing from after and is left out.
        sum.seconds += t.second.seconds - (b == before.end() ? 0 : b->second.seconds);
        sum.sleeps += t.second.sleeps - (b == before.end() ? 0 : b->second.sleeps);
    }
    printf("threads %s %s", scene.c_str(), who);
    for (const auto& n : byName)
        printf(" %s=%.2fs,%.0f/s", n.first.c_str(), n.second.seconds,
               static_cast<double>(n.second.sleeps) / seconds);
    printf("\n");
}

// Measures processor time with kBusySources loops playing. The sources get a second to settle
// before the first readings. With moving false the loop still wakes every 10 ms but sets no
// levels, so comparing the two scenes shows what the level changes cost.
void sceneBusy(const std::string& scene, Voices& v, pid_t daemonPid, bool moving) {
    for (int s = 0; s < kBusySources; s++) {
        // The low gain keeps the sum in range: 32 sources at 0.03 and a peak of 0.4 reach at most
        // 0.384 of full scale before panning.
        v.level(s, 0.03, 0);
        v.turn(s, true);
    }
    pause(1);
    sceneStream(scene);
    pid_t mixer = v.mixer();
    // The thread snapshots are taken outside the process totals, before the first and after the
    // last, so that walking /proc for them does not count into the client's seconds.
    auto serverThreads0 = sceneThreads(mixer), clientThreads0 = sceneThreads(getpid()),
         daemonThreads0 = sceneThreads(daemonPid);
    double client0 = selfSeconds(), server0 = sceneProcessSeconds(mixer),
           daemon0 = sceneProcessSeconds(daemonPid);
    int64_t begin = nowNs();
    mark(scene, "begin", begin);
    const int ticks = static_cast<int>(kBusySeconds * 100);
    for (int i = 0; i < ticks; i++) {
        sleepUntil(begin + static_cast<int64_t>(i) * 10000000);
        if (!moving)
            continue;
        double t = i / 100.0;
        // Each source swings between pan -0.8 and 0.8 in 4 s, one radian ahead of the one before;
        // source 0 reaches 0.8 at t = 1 s.
        for (int s = 0; s < kBusySources; s++)
            v.level(s, 0.03, 0.8 * std::sin(2 * M_PI * t / 4 + s));
    }
    // The last tick falls 10 ms before the end; this wait fills the stretch to kBusySeconds, the
    // length scenePrintThreads divides by.
    sleepUntil(begin + static_cast<int64_t>(kBusySeconds * 1e9));
    double client1 = selfSeconds(), server1 = sceneProcessSeconds(mixer),
           daemon1 = sceneProcessSeconds(daemonPid);
    auto serverThreads1 = sceneThreads(mixer), clientThreads1 = sceneThreads(getpid()),
         daemonThreads1 = sceneThreads(daemonPid);
    mark(scene, "end", nowNs());
    // A reading of -1 at either end makes the difference -1 too, so a missing process is not
    // reported as a time.
    auto spent = [](double a, double b) { return a < 0 || b < 0 ? -1.0 : b - a; };
    printf("cpu %s %.3f %.3f %.3f\n", scene.c_str(), client1 - client0, spent(server0, server1),
           spent(daemon0, daemon1));
    if (mixer > 0)
        scenePrintThreads(scene, "server", serverThreads0, serverThreads1, kBusySeconds);
    scenePrintThreads(scene, "client", clientThreads0, clientThreads1, kBusySeconds);
    if (daemonPid > 0)
        scenePrintThreads(scene, "daemon", daemonThreads0, daemonThreads1, kBusySeconds);
    fflush(stdout);
    for (int s = 0; s < kBusySources; s++)
        v.turn(s, false);
}

}  // namespace

std::string sceneFile(const std::string& dir, const std::string& sound) {
    return dir + "/" + sound + ".wav";
}

// The names given here are the ones scenePlay loads; "sweep" and "tones" are also scene names and
// must stay equal to them. Writing stops at the first failure.
bool sceneWriteFiles(const std::string& dir) {
    bool ok = soundWrite(sceneFile(dir, "pan"), soundLoop(kPanHz)) &&
              soundWrite(sceneFile(dir, "cue"), soundLoop(kCueHz)) &&
              soundWrite(sceneFile(dir, "bed"), soundLoop(kBedHz)) &&
              soundWrite(sceneFile(dir, "sweep"), soundSweep()) &&
              soundWrite(sceneFile(dir, "tones"), soundTonePair());
    for (int s = 0; ok && s < kBusySources; s++)
        ok = soundWrite(sceneFile(dir, "busy" + std::to_string(s)), soundLoop(soundBusyHz(s)));
    return ok;
}

// The process's own stat file adds up its threads, unlike the per-task files sceneThreads reads.
// The name is skipped up to the last ")" since it may contain spaces.
double sceneProcessSeconds(pid_t pid) {
    if (pid <= 0)
        return -1;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; index++)
        if (index >= 14)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Also returns false for a name it does not know. Loading comes before any mark, so its time stays
// out of the measured stretches.
bool scenePlay(const std::string& scene, Voices& v, const std::string& dir, pid_t daemonPid) {
    if (scene == "pan" || scene == "still") {
        if (!v.load(0, sceneFile(dir, "pan"), true))
            return false;
        if (scene == "pan")
            sceneGlide(scene, v, -1, 1);
        else
            sceneGlide(scene, v, 0, 0);
    } else if (scene == "sweep" || scene == "tones") {
        if (!v.load(0, sceneFile(dir, scene), false))
            return false;
        // Both lengths add 0.6 s to the sound's own: 4.6 s for the sweep, 2.9 s for the two tones.
        sceneOnce(scene, v,
                  scene == "sweep" ? kSweepSeconds + 0.6 : 2 * kToneSeconds + kToneGapSeconds + 0.6);
    } else if (scene == "step") {
        if (!v.load(0, sceneFile(dir, "cue"), true))
            return false;
        // The cue runs silently from the start and the events change only its gain, so this scene
        // times a level change, while the switch scenes time turning a source on.
        v.level(0, 0, 0);
        v.turn(0, true);
        sceneEvents(
            scene, v, [&] { v.level(0, 1, 0); }, [&] { v.level(0, 0, 0); });
        v.turn(0, false);
    } else if (scene == "switch_busy" || scene == "switch_quiet") {
        bool busy = scene == "switch_busy";
        if ((busy && !v.load(0, sceneFile(dir, "bed"), true)) || !v.load(1, sceneFile(dir, "cue"), true))
            return false;
        if (busy) {
            v.level(0, 1, 0);
            v.turn(0, true);
        }
        // The cue's level is set ahead of the events, leaving the switch as the only call each of
        // them makes.
        v.level(1, 1, 0);
        sceneEvents(
            scene, v, [&] { v.turn(1, true); }, [&] { v.turn(1, false); });
        v.turn(0, false);
    } else if (scene == "cpu_levels" || scene == "cpu_still") {
        for (int s = 0; s < kBusySources; s++)
            if (!v.load(s, sceneFile(dir, "busy" + std::to_string(s)), true))
                return false;
        sceneBusy(scene, v, daemonPid, scene == "cpu_levels");
    } else {
        return false;
    }
    return true;
}
