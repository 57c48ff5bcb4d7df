// The bounds of every conversion, driven in-process with times of the test's choosing: files that stop
// growing pass the bound on progress exactly at its length, a file at the size bound passes that one, and a
// passed bound stays.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/conversion_bounds.h"
#include "test_support.h"

namespace {

void grow(int fd, size_t bytes) {
    std::string block(bytes, 'x');
    ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
}

TEST(ConversionBounds, FilesThatStopGrowingPassTheBoundOnProgress) {
    TempDir dir;
    int first = open(dir.file("first.wav").c_str(), O_RDWR | O_CREAT, 0600);
    int output = open(dir.file("out.wav").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(first, 0);
    ASSERT_GE(output, 0);
    int fds[3] = {-1, first, output};
    ConversionWatch watch;
    conversionWatchStart(&watch, fds, 3, 1000);
    EXPECT_EQ(watch.count, 2) << "a descriptor of -1 is no file";
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + kConversionStallMs - 1), kBoundKept);
    grow(first, 44);
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + kConversionStallMs), kBoundKept) << "it grew";
    // Either file's growth is progress: the second step writes the other one.
    grow(output, 4096);
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + 2 * kConversionStallMs - 1), kBoundKept);
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + 3 * kConversionStallMs - 2), kBoundKept);
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + 3 * kConversionStallMs - 1), kBoundStall);
    grow(output, 4096);
    EXPECT_EQ(conversionWatchCheck(&watch, 1000 + 3 * kConversionStallMs), kBoundStall) << "it stays passed";
    EXPECT_EQ(conversionWatchEnded(&watch), kBoundStall);
    // A file truncated at its start is progress too.
    conversionWatchStart(&watch, fds + 2, 1, 0);
    ASSERT_EQ(ftruncate(output, 0), 0);
    EXPECT_EQ(conversionWatchCheck(&watch, kConversionStallMs), kBoundKept);
    EXPECT_EQ(conversionWatchCheck(&watch, 2 * kConversionStallMs), kBoundStall);
    close(first);
    close(output);
}

// A child that stands as a converter: asleep in a read of a pipe without a writer's bytes (a converter in the
// open of a FIFO without a writer), stopped, or runnable all the time (a converter waiting for a processor
// on a busy machine, or running).
pid_t childThat(bool spins, int* pipeFds) {
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[1]);
        if (spins)
            for (volatile unsigned n = 0;; n = n + 1) {
            }
        char byte;
        (void)!read(pipeFds[0], &byte, 1);
        _exit(0);
    }
    close(pipeFds[0]);
    return pid;
}

// Only the converter's own time counts toward the bound on progress: its time asleep, blocked or stopped in
// full, and while runnable only the processor time it used, so a converter left waiting for a processor
// is not ended by the clock alone.
TEST(ConversionBounds, OnlyTheConvertersOwnTimeCountsTowardTheBoundOnProgress) {
    TempDir dir;
    int output = open(dir.file("out.wav").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(output, 0);
    const struct {
        const char* what;
        bool spins;
        bool stop;
        bool passes;  // at the bound's length of the clock, far beyond the processor time used
    } cases[] = {
        {"asleep in a read", false, false, true},
        {"stopped", true, true, true},
        {"runnable", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        pid_t pid = childThat(c.spins, fds);
        ASSERT_GT(pid, 0);
        if (c.stop)
            kill(pid, SIGSTOP);
        usleep(100000);
        ConversionWatch watch;
        conversionWatchStart(&watch, &output, 1, 0);
        conversionWatchProcess(&watch, pid);
        EXPECT_EQ(conversionWatchCheck(&watch, kConversionStallMs - 1), kBoundKept);
        usleep(20000);
        EXPECT_EQ(conversionWatchCheck(&watch, 3 * kConversionStallMs), c.passes ? kBoundStall : kBoundKept);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[1]);
        // Gone, its time is not known: all of the clock's time counts again.
        EXPECT_EQ(conversionWatchCheck(&watch, 5 * kConversionStallMs), kBoundStall);
    }
    close(output);
}

// The size bound is 1 GiB, or the process's own file size limit when lower; one file at it passes, however
// little the others hold.
TEST(ConversionBounds, AFileAtTheSizeLimitPassesTheSizeBound) {
    EXPECT_EQ(kConversionSizeLimit, 1LL << 30);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_cur == RLIM_INFINITY || saved.rlim_cur >= static_cast<rlim_t>(kConversionSizeLimit)) {
        EXPECT_EQ(conversionSizeLimit(), kConversionSizeLimit);
    }
    TempDir dir;
    int small = open(dir.file("small").c_str(), O_RDWR | O_CREAT, 0600);
    int large = open(dir.file("large").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(small, 0);
    ASSERT_GE(large, 0);
    grow(small, 100);
    grow(large, 8191);
    rlimit lower = saved;
    lower.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
    EXPECT_EQ(conversionSizeLimit(), 8192);
    int fds[2] = {small, large};
    ConversionWatch watch;
    conversionWatchStart(&watch, fds, 2, 0);
    EXPECT_EQ(watch.limit, 8192);
    EXPECT_EQ(conversionWatchCheck(&watch, 1), kBoundKept) << "the two together are above it, each is below";
    EXPECT_EQ(conversionWatchEnded(&watch), kBoundKept);
    grow(large, 1);
    EXPECT_EQ(conversionWatchEnded(&watch), kBoundSize) << "ended by itself just there";
    conversionWatchStart(&watch, fds, 2, 0);
    EXPECT_EQ(conversionWatchCheck(&watch, 1), kBoundSize);
    std::string said = captureStdout([] {
        conversionBoundPrint(kBoundSize, "/usr/bin/sox");
        conversionBoundPrint(kBoundStall, "/usr/bin/fluidsynth");
        conversionBoundPrint(kBoundKept, "/usr/bin/opusdec");
    });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(said,
              "SoundServer:ended the converter /usr/bin/sox: its output reached the bound of 8192 bytes on a "
              "converted file\n"
              "SoundServer:ended the converter /usr/bin/fluidsynth: its output did not grow for 10 s\n");
    close(small);
    close(large);
}

}  // namespace
