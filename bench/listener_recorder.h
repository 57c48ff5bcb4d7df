// A recording of a private sound daemon's sink monitor that knows when each part of it arrived, so that a
// moment on CLOCK_MONOTONIC can be found in it (parec on a pipe, read by a thread of its own).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_measure.h"

struct TimedRecorder {
    int rate = 48000;
    int latencyMs = 5;  // what parec asks of the daemon: the sink then renders in pieces about this long
    pid_t pid = -1;
    int fd = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<int16_t> samples;  // interleaved, left first
    // After each read: when it returned (ns) and how many frames had come by then.
    std::vector<std::pair<int64_t, int64_t>> arrivals;
};

// Starts parec with env as its whole environment; false with why.
bool recorderStart(TimedRecorder* r, const std::vector<std::string>& env, std::string* why);
// Stops parec and its reader; what was recorded stays.
void recorderStop(TimedRecorder* r);
// How far around a moment the recorder's arrivals are looked at to place it: a hundred reads of 5 ms.
constexpr int64_t kRecorderAlignNs = 500000000;

// The frame that was heard at the monotonic moment ns: the earliest arrivals within kRecorderAlignNs tell
// where the sink was (a frame arrives at the earliest as the sink takes it from its streams). -1 when outside
// the recording.
int64_t recorderFrameAt(TimedRecorder* r, int64_t ns);
// Frames [first, first + count) as two channels (clipped to what was recorded).
Stereo recorderTake(TimedRecorder* r, int64_t first, int64_t count);
// How much later than the earliest ones the arrivals came, in ms (the 95th percentile): the moments found by
// recorderFrameAt may lie up to about this much early.
double recorderSpreadMs(TimedRecorder* r);
