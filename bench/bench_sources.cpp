// Sound sources for the mixer benchmarks: files, records and the source table.
#include "bench_sources.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "control/server_reset.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "wav_writer.h"

// Builds a repeatable set of looping sources for the mixer: random samples in files of differing
// length, written to a temporary folder and opened into the source table, with levels taken from
// two short cyclic tables. benchSourcesOpen resets the server, fills the slots and points dspFd at
// /dev/null; benchSourcesClose takes this down again. The source table and dspFd are shared with
// the server's code, so one set can be open at a time.
constexpr int32_t kAmplitudes[] = {90, 95, 80, 98, 60, 100, 85};
constexpr int32_t kBalances[] = {50, 30, 70, 50, 100, 0, 45};

int32_t benchAmplitude(int slot) {
    return kAmplitudes[slot % (sizeof kAmplitudes / sizeof kAmplitudes[0])];
}

int32_t benchBalance(int slot) {
    return kBalances[slot % (sizeof kBalances / sizeof kBalances[0])];
}

// With 128 as a gain of 1, the gain 2 / d is 256 / d, rounded by adding d / 2: amplitude 90 gives
// d = 10 and 261 / 10 = 26. Amplitude 100 gives d = 1 and 256, which is held to 128.
int benchPeerVolume(int slot) {
    int32_t d = 100 - benchAmplitude(slot);
    if (d < 1)
        d = 1;
    // Both channels together carry 200 / 50 = 4 / d of gain whatever the balance: 2 / d each on average.
    int volume = (256 + d / 2) / d;
    return volume > 128 ? 128 : volume;
}

bool benchSourcesOpen(BenchSources* bench, int count) {
    char templ[] = "/tmp/mixbench.XXXXXX";
    if (!mkdtemp(templ)) {
        perror("mkdtemp");
        return false;
    }
    bench->dir = templ;
    bench->count = 0;
    serverReset();
    // The fixed seed gives each run the same samples.
    std::mt19937 random(12345);
    for (int i = 0; i < count; i++) {
        // Between 0.25 and 1.75 s, never a whole number of blocks, so the loops restart inside blocks.
        int frames = 5513 + (i * 7919) % 33075;
        std::vector<int16_t> samples(2 * static_cast<size_t>(frames));
        for (auto& s : samples)
            s = static_cast<int16_t>(static_cast<int>(random() % 16001) - 8000);
        std::string path = bench->dir + "/source" + std::to_string(i) + ".wav";
        if (!writeWav16Stereo(path, samples)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return false;
        }
        snprintf(sourceName, sizeof sourceName, "%s", path.c_str());
        SoundSource* source = openSoundFile(path.c_str());
        if (!source) {
            fprintf(stderr, "cannot open %s as a sound source\n", path.c_str());
            return false;
        }
        sources[i] = source;
        registered[i] = 1;
        active[i] = 1;
        looping[i] = 1;
        maxSource = i;
        // Raised slot by slot, so that after a failure benchSourcesRefresh still meets only slots
        // that have a source.
        bench->count = i + 1;
    }
    benchSourcesRefresh(bench);
    dspFd = open("/dev/null", O_WRONLY);
    if (dspFd < 0) {
        perror("/dev/null");
        return false;
    }
    return true;
}

void benchSourcesRefresh(const BenchSources* bench) {
    for (int i = 0; i < bench->count; i++) {
        sources[i]->amplitude = benchAmplitude(i);
        sources[i]->balance = benchBalance(i);
    }
}

void benchSourcesClose(BenchSources* bench) {
    serverReset();
    if (dspFd >= 0)
        close(dspFd);
    dspFd = -1;
    if (!bench->dir.empty()) {
        std::string command = "rm -rf '" + bench->dir + "'";
        if (system(command.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", bench->dir.c_str());
    }
    bench->count = 0;
}
