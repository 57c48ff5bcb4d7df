// The bounds every conversion keeps: the size of each file a converter writes, and its time without
// progress, measured on the descriptors of the files the server created for it and, for the time, on the
// converter's own state and processor time in /proc.
#include "control/conversion_bounds.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

// The converter's state letter and processor time (user and system) from /proc/PID/stat; false when it
// cannot be read (gone, or no /proc).
bool boundsProcess(pid_t pid, char* state, long long* cpuMs) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ')'.
    const char* at = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (at == nullptr ||
        sscanf(at + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", state, &utime, &stime) != 3)
        return false;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        ticks = 100;
    *cpuMs = static_cast<long long>((utime + stime) * 1000ULL / static_cast<unsigned long long>(ticks));
    return true;
}

// The part of the elapsed ms since the latest check that was the converter's own: all of it while it was
// not runnable (asleep, blocked, stopped), plus the processor time it used; the time it stood runnable
// without a processor is left out. All of it when the process is not known.
long long boundsOwnMs(ConversionWatch* watch, long long elapsedMs) {
    char state = 0;
    long long cpuMs = 0;
    if (watch->pid <= 0 || !boundsProcess(watch->pid, &state, &cpuMs)) {
        watch->cpuMs = -1;
        return elapsedMs;
    }
    long long own = state == 'R' ? 0 : elapsedMs;
    if (watch->cpuMs >= 0 && cpuMs > watch->cpuMs)
        own += cpuMs - watch->cpuMs;
    watch->cpuMs = cpuMs;
    return own;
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
    watch->pid = 0;
    watch->checkedMs = nowMs;
    watch->idleMs = 0;
    watch->cpuMs = -1;
    watch->passed = kBoundKept;
}

void conversionWatchProcess(ConversionWatch* watch, pid_t pid) {
    watch->pid = pid;
    char state = 0;
    long long cpuMs = 0;
    watch->cpuMs = pid > 0 && boundsProcess(pid, &state, &cpuMs) ? cpuMs : -1;
}

ConversionBound conversionWatchCheck(ConversionWatch* watch, long long nowMs) {
    if (watch->passed != kBoundKept)
        return watch->passed;
    long long largest = 0;
    long long total = boundsSizes(watch, &largest);
    long long elapsed = nowMs - watch->checkedMs;
    watch->checkedMs = nowMs;
    if (largest >= watch->limit) {
        watch->passed = kBoundSize;
    } else if (total != watch->total) {
        // A file truncated by the converter at its start is progress as well.
        watch->total = total;
        watch->grewMs = nowMs;
        watch->idleMs = 0;
        boundsOwnMs(watch, elapsed);
    } else {
        watch->idleMs += boundsOwnMs(watch, elapsed);
        if (watch->idleMs >= kConversionStallMs)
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
