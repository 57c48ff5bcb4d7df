// The block mixer on 1, 16 and 128 looping sources, beside the same mix of the same data by SDL2's
// SDL_MixAudioFormat, a lower bound (read and saturating add only) and the plain reference arithmetic;
// ends with a table of ratios taken in this run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#ifdef BENCH_WITH_SDL2
#include <SDL2/SDL.h>
#endif

#include "bench_sources.h"
#include "bound_mix.h"
#include "output/block_mixer.h"
#include "output/mix_arithmetic.h"
#include "output/mix_fast.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

namespace {

constexpr int kBlock = 4096;
// 1024 frames at 22050 Hz.
constexpr double kBlockPlayMicroseconds = 1024.0 * 1e6 / 22050.0;
const int kCounts[] = {1, 16, 128};

BenchSources bench;

void useSlots(int count) {
    maxSource = count - 1;
    bench.count = count;
}

// The same reading as the server's mixer: chunks of the slot's data, restarting at its end, into
// mixBuffer from pos on; only the arithmetic (mix) differs.
template <typename Mix>
void streamWith(int slot, int len, Mix mix) {
    SoundSource* source = sources[slot];
    int pos = 0;
    for (;;) {
        int rem = source->bytesRemaining;
        if (rem == kNeverStarted || rem <= 0) {
            rewindSource(source);
            rem = source->bytesRemaining;
        }
        int chunk = rem < len ? rem : len;
        source->bytesRemaining = rem - chunk;
        size_t got = fread(source->buffer, static_cast<size_t>(chunk), 1, source->file);
        benchmark::DoNotOptimize(got);
        mix(mixBuffer + pos, source->buffer, chunk / 2, slot);
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

template <typename Mix>
void blockWith(Mix mix) {
    memset(mixBuffer, 0, sizeof mixBuffer);
    for (int i = 0; i < bench.count; i++)
        streamWith(i, kBlock, mix);
    ssize_t written = write(dspFd, mixBuffer, kBlock);
    benchmark::DoNotOptimize(written);
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock * bench.count);
}

// What the server does per block: pumpOutput clears the buffer, mixBlock streams, decays and writes.
void BM_mixBlock(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchSourcesRefresh(&bench);
        memset(mixBuffer, 0, sizeof mixBuffer);
        mixBlock(kBlock);
    }
    finish(state);
}

void BM_reference(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchSourcesRefresh(&bench);
        blockWith([](int16_t* out, const unsigned char* chunk, int n, int slot) {
            mixAddChunk(out, chunk, n, sources[slot]->amplitude, sources[slot]->balance);
        });
    }
    finish(state);
}

#ifdef BENCH_WITH_SDL2
void BM_sdlMix(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    int volume[kSlotCount];
    for (int i = 0; i < kSlotCount; i++)
        volume[i] = benchPeerVolume(i);
    for (auto _ : state) {
        benchSourcesRefresh(&bench);
        blockWith([&volume](int16_t* out, const unsigned char* chunk, int n, int slot) {
            SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out), chunk, AUDIO_S16LSB, static_cast<Uint32>(2 * n),
                               volume[slot]);
        });
    }
    finish(state);
}
#endif

void BM_bound(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchSourcesRefresh(&bench);
        blockWith([](int16_t* out, const unsigned char* chunk, int n, int) { boundAddChunk(out, chunk, n); });
    }
    finish(state);
}

// The arithmetic alone: one 2048-sample chunk of slot 0's data, already in memory, added to a block.
// range(0) picks the arithmetic: 0 reference, 1 fast (the build the server runs), 2 SDL2, 3 bound, then the
// fast builds one by one: 4 baseline, 5 SSE4.1, 6 AVX2.
void BM_chunk(benchmark::State& state) {
    SoundSource* source = sources[0];
    rewindSource(source);
    size_t got = fread(source->buffer, kBlock, 1, source->file);
    benchmark::DoNotOptimize(got);
    int32_t amplitude = benchAmplitude(0), balance = benchBalance(0);
    int kind = static_cast<int>(state.range(0));
    for (auto _ : state) {
        memset(mixBuffer, 0, kBlock);
        switch (kind) {
            case 0:
                mixAddChunk(mixBuffer, source->buffer, kBlock / 2, amplitude, balance);
                break;
            case 1:
                mixAddChunkFast(mixBuffer, source->buffer, kBlock / 2, amplitude, balance);
                break;
#ifdef BENCH_WITH_SDL2
            case 2:
                SDL_MixAudioFormat(reinterpret_cast<Uint8*>(mixBuffer), source->buffer, AUDIO_S16LSB, kBlock,
                                   benchPeerVolume(0));
                break;
#else
            case 2:  // no peer mix in this build
                break;
#endif
            case 3:
                boundAddChunk(mixBuffer, source->buffer, kBlock / 2);
                break;
            default:
                mixAddChunkFastAt(kind - 4, mixBuffer, source->buffer, kBlock / 2, amplitude, balance);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void counts(benchmark::internal::Benchmark* b) {
    for (int c : kCounts)
        b->Arg(c);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_mixBlock)->Apply(counts);
BENCHMARK(BM_reference)->Apply(counts);
#ifdef BENCH_WITH_SDL2
BENCHMARK(BM_sdlMix)->Apply(counts);
#endif
BENCHMARK(BM_bound)->Apply(counts);
BENCHMARK(BM_chunk)->ArgName("kind")->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per block (microseconds) for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> micros;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
                micros[run.run_name.str()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void printTable(const TableReporter& reporter) {
    auto get = [&reporter](const std::string& name, int count) {
        auto it = reporter.micros.find(name + "/" + std::to_string(count));
        return it == reporter.micros.end() ? -1.0 : it->second;
    };
    printf(
        "\n| sources | mixBlock us/block | share of 46.4 ms | reference us | SDL2 us | bound us |"
        " reference/mixBlock | SDL2/mixBlock | mixBlock/bound |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (int c : kCounts) {
        double mix = get("BM_mixBlock", c), ref = get("BM_reference", c), sdl = get("BM_sdlMix", c),
               bound = get("BM_bound", c);
        if (mix <= 0)
            continue;
        auto cell = [](double v, const char* format) {
            static char text[8][32];
            static int next = 0;
            char* t = text[next++ % 8];
            if (v <= 0)
                snprintf(t, 32, "-");
            else
                snprintf(t, 32, format, v);
            return t;
        };
        printf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", c, cell(mix, "%.1f"),
               cell(100.0 * mix / kBlockPlayMicroseconds, "%.3f %%"), cell(ref, "%.1f"), cell(sdl, "%.1f"),
               cell(bound, "%.1f"), cell(ref > 0 ? ref / mix : -1, "%.2f"),
               cell(sdl > 0 ? sdl / mix : -1, "%.2f"), cell(bound > 0 ? mix / bound : -1, "%.2f"));
    }
    auto chunk = [&reporter](int kind) {
        auto it = reporter.micros.find("BM_chunk/kind:" + std::to_string(kind));
        return it == reporter.micros.end() ? -1.0 : it->second;
    };
    double ref = chunk(0), fast = chunk(1), sdl = chunk(2), bound = chunk(3);
    if (fast > 0) {
        printf(
            "\n| one 2048-sample chunk in memory | reference | fast | SDL2 | bound "
            "|\n|---|---|---|---|---|\n");
        printf("| us per chunk | %.2f | %.2f | %.2f | %.2f |\n", ref, fast, sdl, bound);
        printf("| ns per sample | %.2f | %.2f | %.2f | %.2f |\n", 1e3 * ref / 2048, 1e3 * fast / 2048,
               1e3 * sdl / 2048, 1e3 * bound / 2048);
        printf("| fast is | %.2fx faster | 1 | %.2fx faster | %.2fx the time |\n", ref / fast, sdl / fast,
               fast / bound);
        printf("\n| fast build | baseline | SSE4.1 | AVX2 |\n|---|---|---|---|\n");
        printf("| us per chunk | %.2f | %.2f | %.2f |\n", chunk(4), chunk(5), chunk(6));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!benchSourcesOpen(&bench, kCounts[2]))
        return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter);
    useSlots(kCounts[2]);
    benchSourcesClose(&bench);
    benchmark::Shutdown();
    return 0;
}
