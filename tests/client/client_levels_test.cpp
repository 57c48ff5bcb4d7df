// Levels for wanted gains: the amplitude and balance the library hands out are read back by the server as the
// steps they stand for, the nearest step in dB is chosen, and the server's own output plays at that gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client_server_run.h"
#include "tone_measure.h"

namespace {

// What the server does with the "%f" text of an "AMPL": sscanf into a float, times 100, truncated.
int serverHundredths(float value) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    float read = 0.0f;
    sscanf(text, "%f", &read);
    return static_cast<int>(static_cast<double>(read) * 100.0);
}

double db(double gain) {
    return 20.0 * std::log10(gain);
}

TEST(ClientLevels, ReadLikeTheServer) {
    struct Case {
        float value;
        int hundredths;
    } cases[] = {
        {0.98f, 98},     {1.0f, 100}, {0.0f, 0},    {0.5f, 50},   {0.57f, 56},
        {0.575f, 57},    {0.005f, 0}, {0.0099f, 0}, {-0.004f, 0}, {0.29f, 28},
        {0.999999f, 99}, {0.96f, 95}, {0.01f, 0},   {0.965f, 96}, {0.97f, 97},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_hundredths_as_read(c.value), c.hundredths) << c.value;
        EXPECT_EQ(serverHundredths(c.value), c.hundredths) << c.value;
    }
    // Every step has a value that the server reads back as that step.
    for (int h = 0; h <= 100; h++) {
        float v = client_hundredths_value(h);
        EXPECT_EQ(serverHundredths(v), h) << v;
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}

TEST(ClientLevels, ChannelGainsFollowTheMixerRule) {
    struct Case {
        float amplitude, balance;
        double left, right;
    } cases[] = {
        {0.98f, 0.5f, 1.0, 1.0},     {1.0f, 0.5f, 2.0, 2.0},
        {0.99f, 0.5f, 2.0, 2.0},     {0.5f, 0.5f, 0.04, 0.04},
        {0.98f, 1.0f, 2.0, 0.0},     {0.98f, 0.0f, 0.0, 2.0},
        {0.965f, 0.75f, 0.75, 0.25}, {0.0f, 0.5f, 0.0, 0.0},
        {0.004f, 1.0f, 0.0, 0.0},    {0.015f, 0.5f, 2.0 / 99, 2.0 / 99},
        {0.96f, 0.5f, 0.4, 0.4},     {0.01f, 0.5f, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        double left = -1, right = -1;
        client_channel_gains(c.amplitude, c.balance, &left, &right);
        EXPECT_NEAR(left, c.left, 1e-12) << c.amplitude << " " << c.balance;
        EXPECT_NEAR(right, c.right, 1e-12) << c.amplitude << " " << c.balance;
    }
}

// Each of the 99 gains the server can play is reached exactly, and the amplitude is read back as its step.
TEST(ClientLevels, EveryPlayableGainIsItsOwnInverse) {
    for (int d = 1; d <= 99; d++) {
        SoundClientGain g;
        ASSERT_EQ(client_amplitude_for_gain(nullptr, 2.0 / d, &g), 0);
        EXPECT_EQ(serverHundredths(g.amplitude), 100 - d) << d;
        EXPECT_DOUBLE_EQ(g.gain, 2.0 / d);
        EXPECT_NEAR(g.db, db(2.0 / d), 1e-9);
        SoundClientGain fromDb;
        ASSERT_EQ(client_amplitude_for_db(nullptr, db(2.0 / d), &fromDb), 0);
        EXPECT_EQ(serverHundredths(fromDb.amplitude), 100 - d) << d;
    }
    SoundClientGain unity;
    ASSERT_EQ(client_amplitude_for_db(nullptr, 0.0, &unity), 0);
    EXPECT_EQ(unity.amplitude, 0.98f);
    EXPECT_EQ(unity.gain, 1.0);
}

// Any other gain gets the step nearest in dB (checked against every step), silence below half the quietest.
TEST(ClientLevels, OtherGainsRoundToTheNearestStepInDb) {
    for (double wantedDb = -60.0; wantedDb <= 12.0; wantedDb += 0.01) {
        double wanted = std::pow(10.0, wantedDb / 20.0);
        SoundClientGain g;
        ASSERT_EQ(client_amplitude_for_gain(nullptr, wanted, &g), 0);
        if (wanted < 1.0 / 99) {
            EXPECT_EQ(g.amplitude, 0.0f) << wantedDb;
            EXPECT_EQ(g.gain, 0.0);
            EXPECT_TRUE(std::isinf(g.db) && g.db < 0);
            continue;
        }
        ASSERT_GT(g.gain, 0.0) << wantedDb;
        double error = std::fabs(g.db - wantedDb);
        for (int d = 1; d <= 99; d++)
            EXPECT_LE(error, std::fabs(db(2.0 / d) - wantedDb) + 1e-9) << wantedDb << " dB, step " << d;
        EXPECT_DOUBLE_EQ(client_amplitude_gain(g.amplitude), g.gain);
    }
    SoundClientGain zero;
    ASSERT_EQ(client_amplitude_for_gain(nullptr, 0.0, &zero), 0);
    EXPECT_EQ(zero.amplitude, 0.0f);
}

TEST(ClientLevels, ChannelGainsGiveBalanceAndAmplitude) {
    struct Case {
        double left, right;
        int amplitude, balance;  // hundredths as read
    } cases[] = {
        {1.0, 1.0, 98, 50}, {2.0, 0.0, 98, 100}, {0.0, 2.0, 98, 0},  {1.5, 0.5, 98, 75},  {4.0, 4.0, 99, 50},
        {0.5, 0.5, 96, 50}, {0.0, 0.0, 0, 50},   {0.1, 0.3, 90, 25}, {1.0, 0.0, 96, 100}, {0.6, 0.2, 95, 75},
    };
    for (const Case& c : cases) {
        SoundClientChannels ch;
        ASSERT_EQ(client_level_for_channels(nullptr, c.left, c.right, &ch), 0);
        EXPECT_EQ(serverHundredths(ch.amplitude), c.amplitude) << c.left << " " << c.right;
        EXPECT_EQ(serverHundredths(ch.balance), c.balance) << c.left << " " << c.right;
        double left, right;
        client_channel_gains(ch.amplitude, ch.balance, &left, &right);
        EXPECT_EQ(ch.left, left);
        EXPECT_EQ(ch.right, right);
    }
}

TEST(ClientLevels, NonsenseIsRefusedWithItsReason) {
    SoundClient client;
    client_init(&client);
    SoundClientGain g;
    SoundClientChannels ch;
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* errorPart;
    } cases[] = {
        {"negative gain", [&] { return client_amplitude_for_gain(&client, -0.5, &g); }, "below 0"},
        {"NaN gain", [&] { return client_amplitude_for_gain(&client, NAN, &g); }, "not a number"},
        {"infinite gain", [&] { return client_amplitude_for_gain(&client, INFINITY, &g); }, "not a number"},
        {"NaN dB", [&] { return client_amplitude_for_db(&client, NAN, &g); }, "not a number"},
        {"-inf dB", [&] { return client_amplitude_for_db(&client, -INFINITY, &g); }, "not a number"},
        {"negative channel", [&] { return client_level_for_channels(&client, -1.0, 1.0, &ch); }, "from 0 on"},
        {"NaN channel", [&] { return client_level_for_channels(&client, 1.0, NAN, &ch); }, "from 0 on"},
    };
    for (const Case& c : cases) {
        client.error[0] = '\0';
        EXPECT_EQ(c.call(), SOUND_INVALID) << c.name;
        EXPECT_NE(std::string(client.error).find(c.errorPart), std::string::npos)
            << c.name << ": " << client.error;
    }
    // Without a client the same refusal, without a message.
    EXPECT_EQ(client_amplitude_for_gain(nullptr, NAN, &g), SOUND_INVALID);
}

// Through the real server: a tone set to half its level (-6 dB), to unity, and to the left alone at the
// amplitude for the gains 1.5 and 0.5, plays at those gains in the capture.
TEST(ClientLevels, TheServerPlaysTheReachedGains) {
    ClientServerRun run;
    ASSERT_TRUE(run.open()) << run.client.error;
    std::string tone = run.dir.file("tone.wav");
    ASSERT_TRUE(soxMake(tone, soxFormat(SOUND_PLAY_RATE, 1), {"synth", "3.0", "sine", "440", "gain", "-12"}));
    ASSERT_EQ(client_register(&run.client, 0, tone.c_str(), 1, 1.0f, 60000, nullptr), 0) << run.client.error;
    ASSERT_EQ(client_clock_start(&run.client, 0), 0) << run.client.error;
    SoundClientGain half;
    ASSERT_EQ(client_amplitude_for_db(&run.client, -6.0, &half), 0);
    ASSERT_DOUBLE_EQ(half.gain, 0.5);
    SoundClientChannels sides;
    ASSERT_EQ(client_level_for_channels(&run.client, 1.5, 0.5, &sides), 0);
    struct Phase {
        float amplitude, balance;
        double left, right;
    } phases[] = {{0.98f, 0.5f, 1.0, 1.0},
                  {half.amplitude, 0.5f, 0.5, 0.5},
                  {sides.amplitude, sides.balance, 1.5, 0.5}};
    SoundClientLevel start = {0, phases[0].amplitude, phases[0].balance};
    ASSERT_EQ(client_start_sounds(&run.client, &start, 1), 0) << run.client.error;
    const int phaseMs = 700;
    const size_t phaseFrames = SOUND_PLAY_RATE * phaseMs / 1000;
    // Each phase lasts until the device has taken phaseFrames more into the capture, so a moment the device
    // stood empty on a loaded machine lengthens the phase in wall time instead of shortening it in the
    // capture.
    for (const Phase& p : phases) {
        ASSERT_EQ(client_set_amplitude(&run.client, 0, p.amplitude, p.balance), 0) << run.client.error;
        run.waitForCapture(run.capturedFrames() + phaseFrames, 20000);
    }
    // The device's start and the blocks it still holds.
    run.waitForCapture(run.capturedFrames() + SOUND_PLAY_RATE * 400 / 1000, 20000);
    client_clock_stop(&run.client);
    ASSERT_EQ(client_quit(&run.client, 20000), 0) << run.client.error;

    Stereo played = loadCapture(run.capturePath);
    const std::vector<double>& left = played.left;
    const std::vector<double>& right = played.right;
    size_t first = 0;
    while (first < left.size() && std::fabs(left[first]) < 0.002)
        first++;
    ASSERT_GE(left.size(), first + 3 * phaseFrames) << "too little was played";
    // The file's own level at unity, from the middle of the first phase.
    double unity =
        toneLevel(left, first + phaseFrames / 4, first + phaseFrames * 3 / 4, 440, SOUND_PLAY_RATE);
    ASSERT_GT(unity, 0.01);
    for (int i = 1; i < 3; i++) {
        // The middle of each phase, clear of where the change fell.
        size_t from = first + i * phaseFrames + phaseFrames / 3,
               to = first + (i + 1) * phaseFrames - phaseFrames / 4;
        ASSERT_LE(to, left.size());
        EXPECT_NEAR(db(toneLevel(left, from, to, 440, SOUND_PLAY_RATE) / unity), db(phases[i].left), 0.3)
            << i;
        EXPECT_NEAR(db(toneLevel(right, from, to, 440, SOUND_PLAY_RATE) / unity), db(phases[i].right), 0.3)
            << i;
    }
}

}  // namespace
