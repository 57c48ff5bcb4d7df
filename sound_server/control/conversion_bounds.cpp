// The bounds every conversion keeps: the size of each file a converter writes, and its time without
// progress, measured on the descriptors of the files the server created for it.
#include "control/conversion_bounds.h"

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include "sound_protocol.h"

namespace {

// The files' sizes together; *largest gets the largest one.
long long boundsSizes(const ConversionWatch* watch, long long* largest) {
    long long total = 0;
    *largest = 0;
    for (int i = 0; i < watch->count; i++) {
        struct stat st;
        if (fstat(watch->fds[i], &st) != 0)
            continue;
        long long size = static_cast<long long>(st.st_size);
        total += size;
        if (size > *largest)
            *largest = size;
    }
    return total;
}

}  // namespace

long long conversionSizeLimit() {
    rlimit own;
    if (getrlimit(RLIMIT_FSIZE, &own) == 0 && own.rlim_cur != RLIM_INFINITY &&
        own.rlim_cur < static_cast<rlim_t>(kConversionSizeLimit))
        return static_cast<long long>(own.rlim_cur);
    return kConversionSizeLimit;
}

long long conversionNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

void conversionWatchStart(ConversionWatch* watch, const int* fds, int count, long long nowMs) {
    watch->count = 0;
    for (int i = 0; i < count && watch->count < kConversionWatchFiles; i++)
        if (fds[i] >= 0)
            watch->fds[watch->count++] = fds[i];
    watch->limit = conversionSizeLimit();
    long long largest = 0;
    watch->total = boundsSizes(watch, &largest);
    watch->grewMs = nowMs;
    watch->passed = kBoundKept;
}

ConversionBound conversionWatchCheck(ConversionWatch* watch, long long nowMs) {
    if (watch->passed != kBoundKept)
        return watch->passed;
    long long largest = 0;
    long long total = boundsSizes(watch, &largest);
    if (largest >= watch->limit) {
        watch->passed = kBoundSize;
    } else if (total != watch->total) {
        // A file truncated by the converter at its start is progress as well.
        watch->total = total;
        watch->grewMs = nowMs;
    } else if (nowMs - watch->grewMs >= kConversionStallMs) {
        watch->passed = kBoundStall;
    }
    return watch->passed;
}

ConversionBound conversionWatchEnded(ConversionWatch* watch) {
    long long largest = 0;
    boundsSizes(watch, &largest);
    if (largest >= watch->limit)
        watch->passed = kBoundSize;
    return watch->passed;
}

void conversionBoundPrint(ConversionBound bound, const char* program) {
    if (bound == kBoundSize)
        printf(SOUND_SAYS_CONVERTER_ENDED
               "%s: its output reached the bound of %lld bytes on a converted file\n",
               program, conversionSizeLimit());
    else if (bound == kBoundStall)
        printf(SOUND_SAYS_CONVERTER_ENDED "%s: its output did not grow for %lld s\n", program,
               kConversionStallMs / 1000);
}
