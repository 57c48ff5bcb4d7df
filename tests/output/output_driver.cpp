// Test program: opens the device as the server does and calls pumpOutput a given number of times on one
// source in slot 0, printing the state after each call, so tests can run the output path on the stand-in.
//
// output_driver WAV LOOP AMPLITUDE REFRESH CALLS INTERVAL_US
//   WAV        converted sound file for slot 0, or "-" for none
//   LOOP       1: the slot loops
//   AMPLITUDE  the slot's amplitude (balance 50)
//   REFRESH    1: the amplitude is set again before every call, as steady "AMPL" commands would
//   CALLS      number of pumpOutput calls
//   INTERVAL_US pause between calls
// Each call prints "call N fd=F first=B free=N amplitude=A remaining=R"; the end "elapsed_us U".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

static long long nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: output_driver WAV LOOP AMPLITUDE REFRESH CALLS INTERVAL_US\n");
        return 2;
    }
    const char* wav = argv[1];
    int loop = atoi(argv[2]);
    int amplitude = atoi(argv[3]);
    int refresh = atoi(argv[4]);
    int calls = atoi(argv[5]);
    long interval = atol(argv[6]);

    sourceTableClear();
    SoundEngine::open();
    SoundSource* source = nullptr;
    if (strcmp(wav, "-") != 0) {
        snprintf(sourceName, sizeof sourceName, "%s", wav);
        source = openSoundFile(wav);
        if (source == nullptr) {
            fprintf(stderr, "cannot open %s\n", wav);
            return 2;
        }
        source->amplitude = amplitude;
        source->balance = 50;
        sources[0] = source;
        registered[0] = 1;
        active[0] = 1;
        looping[0] = loop;
        maxSource = 0;
    }
    long long start = nowUs();
    for (int i = 1; i <= calls; i++) {
        if (source != nullptr && refresh == 1)
            source->amplitude = amplitude;
        pumpOutput();
        printf("call %d fd=%d first=%d free=%d amplitude=%d remaining=%d\n", i, dspFd == -1 ? -1 : 1,
               firstBlock, freeNow, source ? source->amplitude : 0, source ? source->bytesRemaining : 0);
        fflush(stdout);
        if (interval > 0 && i < calls)
            usleep(static_cast<useconds_t>(interval));
    }
    printf("elapsed_us %lld\n", nowUs() - start);
    return 0;
}
