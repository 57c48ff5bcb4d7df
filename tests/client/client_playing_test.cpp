// What plays, as the library tells it: a one-shot sound paused on the way ends when the library says (a
// second sound started at that moment follows it in the capture without overlap or gap), loops never end, and
// free slots are handed out and taken back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client_server_run.h"
#include "dsp_standin_env.h"
#include "test_clock.h"
#include "tone_measure.h"

namespace {

const double blockMs = 1000.0 * SOUND_BLOCK_FRAMES / SOUND_PLAY_RATE;

SoundClientPlaying playingOf(SoundClient* client, int slot) {
    SoundClientPlaying p;
    EXPECT_EQ(client_playing(client, slot, &p), 0) << client->error;
    return p;
}

// The windows of 256 frames in which a tone of hz is heard on the left channel (the sounds peak at 0.25).
std::vector<bool> heard(const std::vector<double>& x, double hz) {
    std::vector<bool> on;
    for (size_t at = 0; at + 256 <= x.size(); at += 256)
        on.push_back(toneLevel(x, at, at + 256, hz, SOUND_PLAY_RATE) > 0.03);
    return on;
}

TEST(ClientPlaying, AOneShotEndsWhenTheLibrarySays) {
    ClientServerRun run;
    ASSERT_TRUE(run.open()) << run.client.error;
    std::string shot = run.dir.file("shot.wav"), marker = run.dir.file("marker.wav");
    ASSERT_TRUE(soxMake(shot, soxFormat(SOUND_PLAY_RATE, 1), {"synth", "0.6", "sine", "440", "gain", "-12"}));
    ASSERT_TRUE(
        soxMake(marker, soxFormat(SOUND_PLAY_RATE, 1), {"synth", "1.0", "sine", "1500", "gain", "-12"}));
    SoundClientSound sound;
    ASSERT_EQ(client_register(&run.client, 0, shot.c_str(), 0, 1.0f, 60000, &sound), 0) << run.client.error;
    ASSERT_EQ(client_register(&run.client, 1, marker.c_str(), 1, 1.0f, 60000, nullptr), 0)
        << run.client.error;
    SoundClientPlaying fresh = playingOf(&run.client, 0);
    EXPECT_FALSE(fresh.on);
    EXPECT_FALSE(fresh.ended);
    EXPECT_NEAR(fresh.remainingSeconds,
                std::ceil(0.6 * SOUND_PLAY_RATE / SOUND_BLOCK_FRAMES) * blockMs / 1000, 1e-9);

    ASSERT_EQ(client_clock_start(&run.client, 0), 0) << run.client.error;
    ASSERT_EQ(client_set_amplitude(&run.client, 1, 0.98f, 0.5f), 0);  // while off: it waits for the end
    SoundClientLevel level = {0, 0.98f, 0.5f};
    ASSERT_EQ(client_start_sounds(&run.client, &level, 1), 0) << run.client.error;
    long long start = nowMs();
    SoundClientPlaying playing = playingOf(&run.client, 0);
    EXPECT_TRUE(playing.on && playing.streamed && !playing.ended);
    // Paused for 300 ms on the way: the sound does not advance meanwhile, so it ends that much later.
    sleepMs(200);
    ASSERT_EQ(client_set_amplitude(&run.client, 0, 0.0f, 0.5f), 0);
    SoundClientPlaying paused = playingOf(&run.client, 0);
    EXPECT_TRUE(paused.on && !paused.streamed);
    sleepMs(300);
    EXPECT_LT(playingOf(&run.client, 0).playedSeconds, paused.playedSeconds + 0.001);
    ASSERT_EQ(client_set_amplitude(&run.client, 0, 0.98f, 0.5f), 0);
    // At the end the marker is switched on: in the capture it must follow the sound closely.
    while (!playingOf(&run.client, 0).ended && nowMs() - start < 10000)
        sleepMs(2);
    ASSERT_EQ(client_switch(&run.client, 1, 1), 0);
    SoundClientPlaying ended = playingOf(&run.client, 0);
    EXPECT_TRUE(ended.on && ended.ended && !ended.streamed);
    EXPECT_EQ(ended.remainingSeconds, 0.0);
    SoundClientPlaying loop = playingOf(&run.client, 1);
    EXPECT_TRUE(loop.on && loop.streamed && !loop.ended);
    EXPECT_EQ(loop.remainingSeconds, -1.0);
    sleepMs(400);
    // An ended one-shot has played its length, and stays there while it stays on.
    EXPECT_NEAR(playingOf(&run.client, 0).playedSeconds, fresh.remainingSeconds, 1e-9);
    client_clock_stop(&run.client);
    ASSERT_EQ(client_quit(&run.client, 20000), 0) << run.client.error;

    Stereo played = loadCapture(run.capturePath);
    const std::vector<double>& left = played.left;
    std::vector<bool> shotHeard = heard(left, 440), markerHeard = heard(left, 1500);
    int last = -1, first = -1, shotWindows = 0;
    for (size_t i = 0; i < shotHeard.size(); i++) {
        if (shotHeard[i]) {
            last = static_cast<int>(i);
            shotWindows++;
        }
        if (markerHeard[i] && first < 0)
            first = static_cast<int>(i);
    }
    ASSERT_GE(last, 0) << "the sound was not heard";
    ASSERT_GE(first, 0) << "the marker was not heard";
    // The whole sound was heard (0.6 s, its pause aside) before the marker came in.
    EXPECT_NEAR(shotWindows * 256.0 / SOUND_PLAY_RATE, 0.6, 0.05);
    // Where the device ran dry the server fell behind the wall clock, and the library's estimate with it.
    double lateMs = 0;
    for (const DspUnderrun& u : dspStandinUnderruns(run.standinLogPath))
        lateMs += static_cast<double>(u.ms);
    double afterMs = (first - last - 1) * 256.0 * 1000 / SOUND_PLAY_RATE;
    EXPECT_GE(afterMs, -1.5 * blockMs - lateMs) << "the library said it ended while it still played";
    EXPECT_LE(afterMs, 3.5 * blockMs) << "the library said it ended long after it did";
}

TEST(ClientPlaying, FreeSlotsAreHandedOut) {
    SoundClient client;
    client_init(&client);
    ASSERT_EQ(client_create_queues(&client, 0), 0) << client.error;
    // Slot 0 switched on by hand, 1 and 2 taken.
    ASSERT_EQ(client_switch(&client, 0, 1), 0);
    EXPECT_EQ(client_slot_take(&client), 1);
    EXPECT_EQ(client_slot_take(&client), 2);
    ASSERT_EQ(client_switch(&client, 1, 1), 0);
    EXPECT_EQ(client_slot_release(&client, 1), 0);
    EXPECT_FALSE(playingOf(&client, 1).on) << "a released slot is switched off";
    EXPECT_EQ(client_slot_take(&client), 1);
    for (int slot = 3; slot < SOUND_SLOT_COUNT; slot++)
        ASSERT_EQ(client_slot_take(&client), slot);
    EXPECT_EQ(client_slot_take(&client), SOUND_FAILED);
    EXPECT_NE(std::string(client.error).find("all 128 slots are in use"), std::string::npos) << client.error;
    EXPECT_EQ(client_slot_release(&client, 128), SOUND_INVALID);
    ASSERT_EQ(client_slot_release(&client, 0), 0);
    EXPECT_EQ(client_slot_take(&client), 0);
    client_remove_queues(&client);
}

}  // namespace
