// The bounds every conversion keeps, whoever waits for it: a file a converter writes never grows past a size
// a world's sound needs, and a converter whose output stops growing is not waited for without end. The
// exact way's waits and the live way's conversions call the same check on each tick of their own.
#pragma once
#include <cstddef>
#include <sys/types.h>

// The most bytes one file written by a converter may hold: 1 GiB, 3 h 23 min of the 16-bit stereo at
// 22050 Hz that the server plays (a 16-bit WAV cannot describe more than 4 GiB, and the reader takes data
// sizes below 2 GiB). A lower file size limit of the server's own (RLIMIT_FSIZE, "ulimit -f") takes its
// place, as it binds the converter anyway.
constexpr long long kConversionSizeLimit = 1LL << 30;
// The longest time a converter's files may go without growing: a converter on a loaded two-processor
// machine writes its header within a second of running and then keeps writing; one blocked in an open of a
// FIFO without a writer, or waiting for anything else, or running without writing, has made no progress for
// this long. Only the converter's own time counts: its time asleep or blocked and its processor time, not
// the time it waits for a processor (it runs niced, and a busy machine may leave it waiting for seconds).
constexpr long long kConversionStallMs = 10000;

enum ConversionBound {
    kBoundKept,   // within both bounds
    kBoundSize,   // a file reached the size bound
    kBoundStall,  // the files did not grow for kConversionStallMs
};

// One converter's files, watched from its start. The descriptors are the caller's (the files it created
// for the converter and holds), read with fstat only, so a file replaced at its path changes nothing.
constexpr int kConversionWatchFiles = 2;
struct ConversionWatch {
    int fds[kConversionWatchFiles];
    int count;
    long long limit;         // conversionSizeLimit() at the start
    long long total;         // the files' sizes together at the latest growth
    long long grewMs;        // when they last grew, or the start
    pid_t pid;               // the converter, once started (0: none known, all time counts)
    long long checkedMs;     // the latest check, or the start
    long long idleMs;        // the converter's own time without growth (see kConversionStallMs)
    long long cpuMs;         // its processor time at the latest check, -1 when not known
    ConversionBound passed;  // the first bound found passed; it stays
};

// kConversionSizeLimit, or the server's own file size limit when that is lower.
long long conversionSizeLimit();

// Milliseconds of the monotonic clock, the time base of the watch.
long long conversionNowMs();

// Starts watching the count (at most kConversionWatchFiles) descriptors at nowMs; negative ones are left out.
void conversionWatchStart(ConversionWatch* watch, const int* fds, int count, long long nowMs);

// The converter's process, once started: from then on only its own time counts toward the stall bound.
void conversionWatchProcess(ConversionWatch* watch, pid_t pid);

// The check to call on each tick while the converter runs (every few milliseconds, or at least every
// second): the bound it has passed, kBoundKept while it keeps both. Once passed, the caller ends the
// converter (SIGKILL), removes its files and answers the registration as failed with
// conversionBoundPrint's line. A passed bound is kept in watch->passed and returned again.
ConversionBound conversionWatchCheck(ConversionWatch* watch, long long nowMs);

// After the converter ended by itself: kBoundSize when a file reached the size bound (the converter was
// stopped by the file size limit, or ended just there), else what watch->passed holds.
ConversionBound conversionWatchEnded(ConversionWatch* watch);

// Prints the line that says which bound program (the converter's path) passed and that it was ended.
void conversionBoundPrint(ConversionBound bound, const char* program);
