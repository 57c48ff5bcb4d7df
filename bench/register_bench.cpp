// Registering a long MP3 while a tone plays, through the device stand-in, seen from the caller: how long the
// caller is blocked (a blocking client_register against the pair started and polled once a 16 ms frame),
// the gap the device saw in the playing tone (the stand-in's underruns), and the time from the call to the
// answer, after which the new sound can be switched on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "sound_client.h"

namespace {

double nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

void sleepMs(double ms) {
    timespec ts{static_cast<time_t>(ms / 1000),
                static_cast<long>(static_cast<long long>(ms * 1e6) % 1000000000)};
    nanosleep(&ts, nullptr);
}

long fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// Milliseconds of underrun the stand-in logged from byte offset on: the total and the longest.
void underrunsSince(const std::string& log, long offset, double* total, double* longest) {
    *total = 0;
    *longest = 0;
    FILE* file = fopen(log.c_str(), "r");
    if (!file)
        return;
    fseek(file, offset, SEEK_SET);
    char line[256];
    while (fgets(line, sizeof line, file)) {
        double ms = 0;
        if (sscanf(line, "underrun %lf ms", &ms) == 1) {
            *total += ms;
            *longest = std::max(*longest, ms);
        }
    }
    fclose(file);
}

struct Run {
    double blockedMs = 0;  // time spent inside library calls while the registration ran
    double longestCallMs = 0;
    double answerMs = 0;  // from the call to the answer
    double gapMs = 0, longestGapMs = 0;
    bool ok = false;
};

// Blocking: the caller's frame loop stops for the whole registration.
Run registerBlocking(SoundClient* client, const std::string& file) {
    Run run;
    double begin = nowMs();
    run.ok = client_register(client, 1, file.c_str(), 0, 1.0f, 120000, nullptr) == SOUND_OK;
    run.answerMs = run.blockedMs = run.longestCallMs = nowMs() - begin;
    return run;
}

// The pair: a 60 frames a second loop that sets the tone's level and polls the registration each frame.
Run registerPolled(SoundClient* client, const std::string& file) {
    Run run;
    SoundClientRegistration registration;
    double begin = nowMs();
    int result = SOUND_PENDING;
    for (int frame = 0; result == SOUND_PENDING && frame < 120 * 60; frame++) {
        double frameBegin = nowMs();
        client_set_amplitude(client, 0, 0.98f, 0.5f);
        if (frame == 0)
            result = client_register_start(client, &registration, 1, file.c_str(), 0, 1.0f) == SOUND_OK
                         ? SOUND_PENDING
                         : registration.result;
        else
            result = client_register_poll(client, &registration);
        double took = nowMs() - frameBegin;
        run.blockedMs += took;
        run.longestCallMs = std::max(run.longestCallMs, took);
        if (result == SOUND_PENDING)
            sleepMs(std::max(0.0, 16.0 - took));
    }
    run.answerMs = nowMs() - begin;
    run.ok = result == SOUND_OK;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    if (argc == 3 && strcmp(argv[1], "-r") == 0)
        repetitions = std::max(1, atoi(argv[2]));
    char dir[] = "/tmp/register_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string base = dir;
    std::string tone = base + "/tone.wav", log = base + "/dsp.log";
    const int lengths[] = {60, 300};
    std::string make = "sox -n -r 22050 -c 2 -b 16 " + tone + " synth 1 sine 440 gain -12";
    for (int seconds : lengths)
        make += " && sox -n -r 44100 -c 2 " + base + "/long" + std::to_string(seconds) + ".mp3 synth " +
                std::to_string(seconds) + " sine 660 gain -12";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "sox could not make the files (MP3 support?)\n");
        return 1;
    }

    SoundClient client;
    client_init(&client);
    std::string preload = std::string("LD_PRELOAD=") + DSP_STANDIN_PATH,
                logSetting = "DSP_STANDIN_LOG=" + log;
    const char* env[] = {preload.c_str(), logSetting.c_str(), nullptr};
    std::string output = base + "/server.out";
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, env, output.c_str(), 1};
    SoundClientLevel level = {0, 0.98f, 0.5f};
    if (client_open(&client, &start, 10000) < 0 ||
        client_register(&client, 0, tone.c_str(), 1, 1.0f, 20000, nullptr) < 0 ||
        client_clock_start(&client, 0) < 0 || client_start_sounds(&client, &level, 1) < 0) {
        fprintf(stderr, "server: %s\n", client.error);
        return 1;
    }
    sleepMs(500);

    printf(
        "| file | caller | blocked in calls, median (max) | longest call | call to answer | gap in the tone "
        "(longest) |\n|---|---|---|---|---|---|\n");
    for (int seconds : lengths) {
        std::string file = base + "/long" + std::to_string(seconds) + ".mp3";
        for (int polled = 0; polled < 2; polled++) {
            std::vector<double> blocked, longest, answer, gap, longestGap;
            for (int i = 0; i < repetitions; i++) {
                long offset = fileSize(log);
                Run run = polled ? registerPolled(&client, file) : registerBlocking(&client, file);
                // The device's queue is played out before a gap shows as an underrun.
                sleepMs(300);
                underrunsSince(log, offset, &run.gapMs, &run.longestGapMs);
                if (!run.ok) {
                    fprintf(stderr, "registration failed: %s\n", client.error);
                    return 1;
                }
                blocked.push_back(run.blockedMs);
                longest.push_back(run.longestCallMs);
                answer.push_back(run.answerMs);
                gap.push_back(run.gapMs);
                longestGap.push_back(run.longestGapMs);
            }
            printf("| %d s MP3 | %s | %.1f ms (%.1f) | %.2f ms | %.0f ms | %.0f ms (%.0f) |\n", seconds,
                   polled ? "start + poll each frame" : "client_register", median(blocked),
                   *std::max_element(blocked.begin(), blocked.end()), median(longest), median(answer),
                   median(gap), *std::max_element(longestGap.begin(), longestGap.end()));
            fflush(stdout);
        }
    }
    client_close(&client);
    std::string clean = "rm -rf " + base;
    return system(clean.c_str()) == 0 ? 0 : 1;
}
