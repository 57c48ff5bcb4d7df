// The block mixer on 1, 16 and 128 looping sources, beside the same mix of the same data by SDL2's
// SDL_MixAudioFormat, a lower bound (read and saturating add only) and the plain reference arithmetic; the
// live mixer, gliding every slot's gains in every block, on blocks of 256 frames beside the same two
// references for the same samples; ends with tables of ratios taken in this run.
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

#include "bench_readers.h"
#include "bench_sources.h"
#include "bound_mix.h"
#include "output/block_mixer.h"
#include "output/live_arithmetic.h"
#include "output/live_fast.h"
#include "output/live_mixer.h"
#include "output/mix_arithmetic.h"
#include "output/mix_fast.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "sound_protocol.h"

namespace {

constexpr int kBlock = SOUND_BLOCK_BYTES;
constexpr double kBlockPlayMicroseconds = SOUND_BLOCK_FRAMES * 1e6 / SOUND_PLAY_RATE;
const int kCounts[] = {1, 16, 128};

BenchSources bench;

void useSlots(int count) {
    maxSource = count - 1;
    bench.count = count;
}

// The same reading as the server's mixer (its read-ahead on the records), chunks of the slot's data,
// restarting at its end, into mixBuffer from pos on; only the arithmetic (mix) differs.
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
        sourceReadChunk(source, chunk, rem);
        mix(mixBuffer + pos, source->buffer + source->chunkAt, chunk / 2, slot);
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

// Blocks of every slot streamed from the start of its data, by mixing one slot after the other with stream.
template <typename Stream>
std::vector<int16_t> streamedBlocks(int blocks, Stream stream) {
    std::vector<int16_t> all;
    for (int i = 0; i < bench.count; i++)
        sources[i]->bytesRemaining = kNeverStarted;
    for (int b = 0; b < blocks; b++) {
        memset(mixBuffer, 0, sizeof mixBuffer);
        for (int i = 0; i < bench.count; i++)
            stream(i);
        all.insert(all.end(), mixBuffer, mixBuffer + kBlock / 2);
    }
    return all;
}

// streamWith with the server's arithmetic gives the server's blocks, over enough blocks for every file to
// wrap round: what the benchmark measures of it is the server's reading.
bool streamWithIsTheServers() {
    benchSourcesRefresh(&bench);
    std::vector<int16_t> server = streamedBlocks(64, [](int slot) { streamSource(slot, kBlock, 0); });
    std::vector<int16_t> copy = streamedBlocks(64, [](int slot) {
        streamWith(slot, kBlock, [](int16_t* out, const unsigned char* chunk, int n, int i) {
            mixAddChunkFast(out, chunk, n, sources[i]->amplitude, sources[i]->balance);
        });
    });
    if (server == copy)
        return true;
    fprintf(stderr, "mixer_bench: its streaming differs from the server's streamSource\n");
    return false;
}

// The same chunks read another way, through the benchmark's own streams on the same files.
template <typename Mix>
void streamReader(BenchReader* reader, int slot, int len, Mix mix) {
    int pos = 0;
    for (;;) {
        int rem = reader->remaining;
        if (rem <= 0) {
            rem = reader->remaining = reader->dataSize;
            reader->aheadAt = reader->aheadBytes = 0;
            int moved = fseek(reader->file, reader->dataOffset, SEEK_SET);
            benchmark::DoNotOptimize(moved);
        }
        int chunk = rem < len ? rem : len;
        reader->remaining = rem - chunk;
        mix(mixBuffer + pos, benchReaderTake(reader, chunk, rem), chunk / 2, slot);
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

// The ways of reading that the plain add is measured with (BM_boundRead's argument), in this order:
// as the server read before its read-ahead (one read per chunk through the stream's own 4 KiB buffer),
// stream buffers of 8 and 16 KiB, the server's read-ahead into the record's 8 KiB buffer, and read-aheads
// of 12, 16 and 32 KiB (larger buffers than the record has).
enum {
    kReadToday,
    kReadStdio8k,
    kReadStdio16k,
    kReadServer,
    kReadAhead12k,
    kReadAhead16k,
    kReadAhead32k,
    kReadWays
};
const char* const kReadNames[kReadWays] = {"one read per chunk, 4 KiB stream buffer (before)",
                                           "one read per chunk, 8 KiB stream buffer",
                                           "one read per chunk, 16 KiB stream buffer",
                                           "read-ahead into the record's 8 KiB buffer (the server now)",
                                           "read-ahead of 12 KiB",
                                           "read-ahead of 16 KiB",
                                           "read-ahead of 32 KiB"};
std::vector<BenchReader> readers[kReadWays];

bool openReaders() {
    return benchReadersOpen(&readers[kReadToday], &bench, 0, 0) &&
           benchReadersOpen(&readers[kReadStdio8k], &bench, 8192, 0) &&
           benchReadersOpen(&readers[kReadStdio16k], &bench, 16384, 0) &&
           benchReadersOpen(&readers[kReadAhead12k], &bench, -1, 12288) &&
           benchReadersOpen(&readers[kReadAhead16k], &bench, -1, 16384) &&
           benchReadersOpen(&readers[kReadAhead32k], &bench, -1, 32768);
}

void closeReaders() {
    for (auto& set : readers)
        benchReadersClose(&set);
}

// One block of len bytes.
template <typename Mix>
void blockWith(int way, Mix mix, int len = kBlock) {
    memset(mixBuffer, 0, sizeof mixBuffer);
    for (int i = 0; i < bench.count; i++) {
        if (way == kReadServer)
            streamWith(i, len, mix);
        else
            streamReader(&readers[way][static_cast<size_t>(i)], i, len, mix);
    }
    ssize_t written = write(dspFd, mixBuffer, static_cast<size_t>(len));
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
        blockWith(kReadServer, [](int16_t* out, const unsigned char* chunk, int n, int slot) {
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
        blockWith(kReadServer, [&volume](int16_t* out, const unsigned char* chunk, int n, int slot) {
            SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out), chunk, AUDIO_S16LSB, static_cast<Uint32>(2 * n),
                               volume[slot]);
        });
    }
    finish(state);
}
#endif

// The lower bound: the reading as the server did it before its read-ahead, then a plain add.
void BM_bound(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchSourcesRefresh(&bench);
        blockWith(kReadToday,
                  [](int16_t* out, const unsigned char* chunk, int n, int) { boundAddChunk(out, chunk, n); });
    }
    finish(state);
}

// The plain add on all sources with each way of reading: what the reading alone costs.
void BM_boundRead(benchmark::State& state) {
    useSlots(kCounts[2]);
    int way = static_cast<int>(state.range(0));
    for (auto _ : state)
        blockWith(way,
                  [](int16_t* out, const unsigned char* chunk, int n, int) { boundAddChunk(out, chunk, n); });
    finish(state);
}

// The arithmetic alone: one 2048-sample chunk of slot 0's data, already in memory, added to a block.
// range(0) picks the arithmetic: 0 reference, 1 fast (the build the server runs), 2 SDL2, 3 bound, then the
// fast builds one by one: 4 baseline, 5 SSE4.1, 6 AVX2; 7 the fast arithmetic at slot 6's amplitude 85, whose
// divisor 15 does not divide 100 (slot 0's 10 does, which the AVX2 build takes a shorter way for).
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
            case 7:
                mixAddChunkFast(mixBuffer, source->buffer, kBlock / 2, benchAmplitude(6), benchBalance(6));
                break;
            default:
                mixAddChunkFastAt(kind - 4, mixBuffer, source->buffer, kBlock / 2, amplitude, balance);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// ---- The live way: blocks of 256 frames (5.3 ms at 48 kHz) ----

constexpr int kLiveFrames = 256;
constexpr int kLiveBytes = 4 * kLiveFrames;
constexpr double kLiveBlockPlayMicroseconds = kLiveFrames * 1e6 / 48000;
int16_t liveOut[2 * kLiveFrames];

// Slot i's level as the client sends it, moved by a hundredth up or down in every other block (at
// amplitude 100 the law's floor holds the gain, so the balance moves there too), so that every slot
// glides in every block.
void liveLevel(int slot, int block) {
    double amplitude = benchAmplitude(slot) / 100.0, balance = benchBalance(slot) / 100.0;
    double move = block % 2 ? 0.01 : -0.01;
    liveMixerSetLevel(slot, amplitude + move, balance < 0.5 ? balance + move : balance - move);
}

void liveStart(int count) {
    useSlots(count);
    liveMixerReset();
    for (int i = 0; i < count; i++) {
        liveLevel(i, 0);
        liveMixerSwitch(i, 1);
    }
}

void liveFinish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kLiveBytes * bench.count);
}

// What the live server does per block: new levels for every slot, the mix (every slot gliding) and the
// write.
void BM_liveMixBlock(benchmark::State& state) {
    liveStart(static_cast<int>(state.range(0)));
    int block = 0;
    for (auto _ : state) {
        block++;
        for (int i = 0; i < bench.count; i++)
            liveLevel(i, block);
        liveMixBlock(liveOut, kLiveFrames);
        ssize_t written = write(dspFd, liveOut, kLiveBytes);
        benchmark::DoNotOptimize(written);
    }
    liveMixerReset();
    liveFinish(state);
}

#ifdef BENCH_WITH_SDL2
// SDL2's mix of the same 256-frame blocks, read as the server reads.
void BM_liveSdlMix(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    int volume[kSlotCount];
    for (int i = 0; i < kSlotCount; i++)
        volume[i] = benchPeerVolume(i);
    for (auto _ : state) {
        blockWith(
            kReadServer,
            [&volume](int16_t* out, const unsigned char* chunk, int n, int slot) {
                SDL_MixAudioFormat(reinterpret_cast<Uint8*>(out), chunk, AUDIO_S16LSB,
                                   static_cast<Uint32>(2 * n), volume[slot]);
            },
            kLiveBytes);
    }
    liveFinish(state);
}
#endif

// The lower bound for the same 256-frame blocks: the reading as the server did it before its read-ahead,
// then a plain add, as BM_bound for the exact blocks.
void BM_liveBound(benchmark::State& state) {
    useSlots(static_cast<int>(state.range(0)));
    for (auto _ : state)
        blockWith(
            kReadToday,
            [](int16_t* out, const unsigned char* chunk, int n, int) { boundAddChunk(out, chunk, n); },
            kLiveBytes);
    liveFinish(state);
}

// The live arithmetic alone: slot 0's 2048-sample chunk in memory, gliding from one level to another, into
// a 32-bit mix. range(0): 0 the plain model, 1 baseline, 2 SSE4.1, 3 AVX2 builds of the fast form.
void BM_liveChunk(benchmark::State& state) {
    SoundSource* source = sources[0];
    rewindSource(source);
    size_t got = fread(source->buffer, kBlock, 1, source->file);
    benchmark::DoNotOptimize(got);
    int32_t from[2], to[2];
    liveGainsFromLevel(0.9, 0.5, from);
    liveGainsFromLevel(0.91, 0.45, to);
    LiveGlide glide = liveGlidePlan(from, to, kBlock / 4);
    static int32_t sums[kBlock / 2];
    int kind = static_cast<int>(state.range(0));
    for (auto _ : state) {
        memset(sums, 0, sizeof sums);
        if (kind == 0)
            liveAddGlide(sums, source->buffer, kBlock / 2, 0, glide);
        else
            liveAddGlideFastAt(kind - 1, sums, source->buffer, kBlock / 2, 0, glide);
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
BENCHMARK(BM_boundRead)->ArgName("way")->DenseRange(0, kReadWays - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chunk)->ArgName("kind")->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_liveMixBlock)->Apply(counts);
#ifdef BENCH_WITH_SDL2
BENCHMARK(BM_liveSdlMix)->Apply(counts);
#endif
BENCHMARK(BM_liveBound)->Apply(counts);
BENCHMARK(BM_liveChunk)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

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
        printf("\n| fast build | baseline | SSE4.1 | AVX2 | fast, divisor 15 |\n|---|---|---|---|---|\n");
        printf("| us per chunk | %.2f | %.2f | %.2f | %.2f |\n", chunk(4), chunk(5), chunk(6), chunk(7));
    }
    printf(
        "\n| sources | live us/block (256 frames) | share of 5.33 ms | SDL2 us | bound us | SDL2/live |"
        " live/bound |\n");
    printf("|---|---|---|---|---|---|---|\n");
    for (int c : kCounts) {
        double live = get("BM_liveMixBlock", c), sdl = get("BM_liveSdlMix", c),
               bound = get("BM_liveBound", c);
        if (live <= 0)
            continue;
        char sdlText[32] = "-", ratioText[32] = "-";
        if (sdl > 0) {
            snprintf(sdlText, sizeof sdlText, "%.2f", sdl);
            snprintf(ratioText, sizeof ratioText, "%.2f", sdl / live);
        }
        printf("| %d | %.2f | %.3f %% | %s | %.2f | %s | %.2f |\n", c, live,
               100.0 * live / kLiveBlockPlayMicroseconds, sdlText, bound, ratioText,
               bound > 0 ? live / bound : -1);
    }
    auto liveChunk = [&reporter](int kind) {
        auto it = reporter.micros.find("BM_liveChunk/kind:" + std::to_string(kind));
        return it == reporter.micros.end() ? -1.0 : it->second;
    };
    if (liveChunk(3) > 0) {
        printf("\n| live arithmetic, 2048-sample chunk gliding | model | baseline | SSE4.1 | AVX2 |\n");
        printf("|---|---|---|---|---|\n| us per chunk | %.2f | %.2f | %.2f | %.2f |\n", liveChunk(0),
               liveChunk(1), liveChunk(2), liveChunk(3));
    }
    auto way = [&reporter](int w) {
        auto it = reporter.micros.find("BM_boundRead/way:" + std::to_string(w));
        return it == reporter.micros.end() ? -1.0 : it->second;
    };
    double before = way(kReadToday), mix = get("BM_mixBlock", kCounts[2]);
    if (before > 0) {
        printf(
            "\n| %d sources, plain add, read by | us/block | / before | mixBlock / this "
            "|\n|---|---|---|---|\n",
            kCounts[2]);
        for (int w = 0; w < kReadWays; w++)
            printf("| %s | %.1f | %.2f | %.2f |\n", kReadNames[w], way(w), way(w) / before,
                   mix > 0 ? mix / way(w) : -1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!benchSourcesOpen(&bench, kCounts[2]) || !openReaders())
        return 1;
    useSlots(kCounts[2]);
    if (!streamWithIsTheServers())
        return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter);
    useSlots(kCounts[2]);
    closeReaders();
    benchSourcesClose(&bench);
    benchmark::Shutdown();
    return 0;
}
