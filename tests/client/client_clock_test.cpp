// The output clock and the clean start through the device stand-in: the device never runs dry whatever the
// caller's frame rate, and sounds started together start at their full level in the very first block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <time.h>
#include <vector>

#include "client_server_run.h"
#include "tone_measure.h"

namespace {

const int blockFrames = SOUND_BLOCK_FRAMES;

// The tone's level in each block of the capture, from the first block that holds sound.
std::vector<double> blockLevels(const std::vector<double>& x, double hz) {
    std::vector<double> levels;
    size_t first = x.size();
    for (size_t i = 0; i < x.size(); i++)
        if (std::fabs(x[i]) > 100 / 32768.0) {
            first = i / blockFrames * blockFrames;
            break;
        }
    for (size_t at = first; at + blockFrames <= x.size(); at += blockFrames)
        levels.push_back(toneLevel(x, at, at + blockFrames, hz, SOUND_PLAY_RATE));
    return levels;
}

void sleepUntil(timespec* next, int periodMs) {
    next->tv_nsec += periodMs * 1000000L;
    while (next->tv_nsec >= 1000000000L) {
        next->tv_sec++;
        next->tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr);
}

// A caller drawing fps frames a second sets the amplitude and balance of a looping tone on every frame and
// leaves the pace of the output to the clock.
TEST(ClientClock, KeepsTheDeviceFedAtAnyFrameRate) {
    for (int fps : {15, 30, 60}) {
        ClientServerRun run;
        ASSERT_TRUE(run.open()) << run.client.error;
        std::string tone = run.dir.file("tone.wav");
        ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "1.0", "sine", "440", "gain", "-6"}));
        ASSERT_EQ(client_register(&run.client, 0, tone.c_str(), 1, 1.0f, 60000, nullptr), 0)
            << run.client.error;
        ASSERT_EQ(client_clock_start(&run.client, 0), 0) << run.client.error;
        SoundClientLevel level = {0, 0.98f, 0.5f};
        ASSERT_EQ(client_start_sounds(&run.client, &level, 1), 0) << run.client.error;
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        const int frames = fps * 2;
        for (int frame = 0; frame < frames; frame++) {
            ASSERT_EQ(client_set_amplitude(&run.client, 0, 0.98f, 0.5f), 0) << run.client.error;
            sleepUntil(&next, 1000 / fps);
        }
        client_clock_stop(&run.client);
        ASSERT_EQ(client_quit(&run.client, 20000), 0) << run.client.error;

        EXPECT_EQ(run.underruns(), 0) << fps << " fps";
        std::vector<double> levels = blockLevels(loadCapture(run.capturePath).left, 440);
        ASSERT_GE(levels.size(), 30u) << fps << " fps: too little was played";
        // Every block at the level of the first: no decay between refreshes, no gap.
        double lowest = *std::min_element(levels.begin(), levels.end() - 1);
        double highest = *std::max_element(levels.begin(), levels.end() - 1);
        EXPECT_GT(lowest, 0.9 * highest) << fps << " fps";
    }
}

// Two sounds started in one call: from their first block on, each plays at its steady level.
TEST(ClientStartSounds, EverySoundStartsAtItsFullLevel) {
    ClientServerRun run;
    ASSERT_TRUE(run.open()) << run.client.error;
    std::string low = run.dir.file("low.wav"), high = run.dir.file("high.wav");
    ASSERT_TRUE(soxMake(low, soxFormat(22050, 1), {"synth", "3.0", "sine", "440", "gain", "-12"}));
    ASSERT_TRUE(soxMake(high, soxFormat(22050, 1), {"synth", "3.0", "sine", "1500", "gain", "-12"}));
    ASSERT_EQ(client_register(&run.client, 0, low.c_str(), 0, 1.0f, 60000, nullptr), 0) << run.client.error;
    ASSERT_EQ(client_register(&run.client, 1, high.c_str(), 0, 1.0f, 60000, nullptr), 0) << run.client.error;
    SoundClientLevel levels[] = {{0, 0.98f, 0.5f}, {1, 0.98f, 0.5f}};
    ASSERT_EQ(client_start_sounds(&run.client, levels, 2), 0) << run.client.error;
    // The caller's own pace, one round every 10 ms, for a second and on until the device has taken the blocks
    // looked at below (on a loaded machine it may have stood empty for a moment).
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < 100 || (run.capturedFrames() < 26 * blockFrames && i < 2000); i++) {
        for (const SoundClientLevel& l : levels)
            ASSERT_EQ(client_set_amplitude(&run.client, l.slot, l.amplitude, l.balance), 0);
        sleepUntil(&next, 10);
    }
    ASSERT_EQ(client_quit(&run.client, 20000), 0) << run.client.error;

    std::vector<double> left = loadCapture(run.capturePath).left;
    for (double hz : {440.0, 1500.0}) {
        std::vector<double> blocks = blockLevels(left, hz);
        ASSERT_GE(blocks.size(), 20u);
        double steady = blocks[15];
        for (int i = 0; i < 10; i++)
            EXPECT_NEAR(20 * std::log10(blocks[i] / steady), 0.0, 0.5) << hz << " Hz, block " << i;
    }
}

}  // namespace
