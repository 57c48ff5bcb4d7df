// What the client library costs a browser, in either way of playing, with the real server on the device
// stand-in (which plays in real time): the library's time per frame and the messages a second of a scene at
// 60 frames a second with 16 moving sources, and the processor time of client and server over a run of 32
// looping sources whose levels are set at 100 Hz, or left alone (the library's clock only).
//   client_cost scene exact|live [SECONDS]
//   client_cost cpu exact|live changing|still [SECONDS]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/msg.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "sound_client.h"
#include "wav_writer.h"

// Every message the library sends goes through msgsnd: counted here, on its way to the C library's.
std::atomic<long> sentMessages{0};

extern "C" int msgsnd(int queue, const void* message, size_t size, int flags) {
    using Send = int (*)(int, const void*, size_t, int);
    static Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "msgsnd"));
    int r = real(queue, message, size, flags);
    if (r == 0)
        sentMessages++;
    return r;
}

namespace {

double cpuSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// User and system time of a process from /proc/PID/stat, in seconds.
double processSeconds(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Run {
    SoundClient client;
    std::string dir;
};

bool openServer(Run* run, bool exact) {
    char folder[] = "/tmp/client_cost.XXXXXX";
    if (!mkdtemp(folder))
        return false;
    run->dir = folder;
    std::string preload = std::string("LD_PRELOAD=") + DSP_STANDIN_PATH;
    std::string capture = "DSP_STANDIN_CAPTURE=";
    const char* env[] = {preload.c_str(), capture.c_str(), "ZUVELON_SOUND_OUTPUT=dsp", nullptr};
    client_init(&run->client);
    std::string log = run->dir + "/server.log";
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, env, log.c_str(), exact ? 1 : 0};
    if (client_open(&run->client, &start, 20000) < 0) {
        fprintf(stderr, "client_cost: %s\n", run->client.error);
        return false;
    }
    if (run->client.live == exact) {
        fprintf(stderr, "client_cost: the server does not play the %s way\n", exact ? "exact" : "live");
        return false;
    }
    return true;
}

// Registers count loops of a quiet tone, each its own file, and switches them on.
bool loadLoops(Run* run, int count) {
    for (int i = 0; i < count; i++) {
        std::string path = run->dir + "/tone" + std::to_string(i) + ".wav";
        if (!writeWav16Stereo(path, wavSineStereo(1.0, 200 + 20 * i, 300)))
            return false;
        SoundClientSound sound;
        if (client_register(&run->client, i, path.c_str(), 1, 1.0f, 60000, &sound) < 0 ||
            client_set_amplitude(&run->client, i, 0.9f, 0.5f) < 0 || client_switch(&run->client, i, 1) < 0) {
            fprintf(stderr, "client_cost: %s\n", run->client.error);
            return false;
        }
    }
    return true;
}

void closeServer(Run* run) {
    client_close(&run->client);
    std::string remove = "rm -rf '" + run->dir + "'";
    if (system(remove.c_str()) != 0)
        fprintf(stderr, "client_cost: %s stays\n", run->dir.c_str());
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// 16 sources circling the listener at their own speeds and distances, each frame levelled by the scene's
// model and sent; the library's share of the frame is timed on the thread's own clock.
int scene(bool exact, double seconds) {
    Run run;
    if (!openServer(&run, exact) || !loadLoops(&run, 16) || client_clock_start(&run.client, 0) < 0)
        return 1;
    SoundClientListener listener;
    client_listener_init(&listener);
    SoundClientSoundNode nodes[16];
    for (SoundClientSoundNode& node : nodes)
        client_sound_node_init(&node);
    std::vector<double> frameUs, frameWallUs;
    SoundClientPace pace;
    client_pace_begin_rate(&pace, 60.0);
    long sentBefore = sentMessages;
    timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (int frame = 0;; frame++) {
        double t = frame / 60.0;
        if (t >= seconds)
            break;
        double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), wall = cpuSeconds(CLOCK_MONOTONIC);
        for (int i = 0; i < 16; i++) {
            double angle = t * (0.5 + 0.1 * i) + i;
            float radius = 2.0f + 0.4f * static_cast<float>(i);
            nodes[i].location[0] = radius * static_cast<float>(std::sin(angle));
            nodes[i].location[2] = -radius * static_cast<float>(std::cos(angle));
            SoundClientSceneLevel level;
            if (client_scene_level(&run.client, &nodes[i], &listener, &level) < 0 ||
                client_set_amplitude(&run.client, i, level.amplitude, level.balance) < 0) {
                fprintf(stderr, "client_cost: %s\n", run.client.error);
                closeServer(&run);
                return 1;
            }
        }
        frameUs.push_back((cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6);
        frameWallUs.push_back((cpuSeconds(CLOCK_MONOTONIC) - wall) * 1e6);
        client_pace_wait(&run.client, &pace);
    }
    double elapsed = cpuSeconds(CLOCK_MONOTONIC) - (static_cast<double>(begin.tv_sec) + begin.tv_nsec * 1e-9);
    long sent = sentMessages - sentBefore;
    printf(
        "scene %s: %zu frames in %.1f s; library per frame: cpu median %.1f us, p99 %.1f us, max %.1f us; "
        "wall median %.1f us, p99 %.1f us; messages sent %.0f a second (the clock's included)\n",
        exact ? "exact" : "live", frameUs.size(), elapsed, percentile(frameUs, 0.5),
        percentile(frameUs, 0.99), percentile(frameUs, 1.0), percentile(frameWallUs, 0.5),
        percentile(frameWallUs, 0.99), static_cast<double>(sent) / elapsed);
    closeServer(&run);
    return 0;
}

// 32 loops playing; levels set at 100 Hz (each slot's amplitude moving) or left to the clock alone.
int cpu(bool exact, bool changing, double seconds) {
    Run run;
    if (!openServer(&run, exact) || !loadLoops(&run, 32) || client_clock_start(&run.client, 0) < 0)
        return 1;
    pid_t server = run.client.serverPid;
    double client0 = selfSeconds(), server0 = processSeconds(server);
    long sentBefore = sentMessages;
    SoundClientPace pace;
    client_pace_begin_rate(&pace, 100.0);
    double start = cpuSeconds(CLOCK_MONOTONIC);
    for (int round = 0; cpuSeconds(CLOCK_MONOTONIC) - start < seconds; round++) {
        if (changing)
            for (int i = 0; i < 32; i++) {
                float a = 0.85f + 0.1f * static_cast<float>(std::sin(0.05 * round + i));
                if (client_set_amplitude(&run.client, i, a, 0.5f) < 0) {
                    fprintf(stderr, "client_cost: %s\n", run.client.error);
                    closeServer(&run);
                    return 1;
                }
            }
        client_pace_wait(&run.client, &pace);
    }
    double elapsed = cpuSeconds(CLOCK_MONOTONIC) - start;
    double clientCpu = selfSeconds() - client0, serverCpu = processSeconds(server) - server0;
    long sent = sentMessages - sentBefore;
    printf(
        "cpu %s, 32 loops, levels %s: over %.1f s client %.3f s + server %.3f s = %.3f s; %.0f messages a "
        "second\n",
        exact ? "exact" : "live", changing ? "set at 100 Hz" : "left alone", elapsed, clientCpu, serverCpu,
        clientCpu + serverCpu, static_cast<double>(sent) / elapsed);
    closeServer(&run);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "scene") == 0)
        return scene(strcmp(argv[2], "exact") == 0, argc > 3 ? atof(argv[3]) : 20.0);
    if (argc >= 4 && strcmp(argv[1], "cpu") == 0)
        return cpu(strcmp(argv[2], "exact") == 0, strcmp(argv[3], "changing") == 0,
                   argc > 4 ? atof(argv[4]) : 20.0);
    fprintf(stderr,
            "usage: client_cost scene exact|live [SECONDS]\n"
            "       client_cost cpu exact|live changing|still [SECONDS]\n");
    return 2;
}
