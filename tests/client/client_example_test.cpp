// The scene example as shipped, through the real server on the device stand-in: every footstep is in the
// capture half a second apart, the circling tone's balance sweeps from one side to the other and back, the
// long file loaded on the way plays, and the device never stood empty longer than 20 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "sound_client.h"
#include "sound_make.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

// The capture's rate: the device's own in the live way the example plays, 22050 Hz in the exact way.
int windowRate = SOUND_PLAY_RATE;
// Windows of 23 ms at that rate.
size_t windowFrames() {
    return static_cast<size_t>(512.0 * windowRate / SOUND_PLAY_RATE);
}

// The level of a tone of hz in each window of x.
std::vector<double> windowLevels(const std::vector<double>& x, double hz) {
    std::vector<double> levels;
    for (size_t at = 0; at + windowFrames() <= x.size(); at += windowFrames())
        levels.push_back(toneLevel(x, at, at + windowFrames(), hz, windowRate));
    return levels;
}

double windowSeconds(size_t window) {
    return static_cast<double>(window) * static_cast<double>(windowFrames()) / windowRate;
}

TEST(SceneExample, FootstepsOrbitAndAMidRunLoadWithoutGaps) {
    TempDir dir;
    std::string ambient = dir.file("ambient.wav"), step = dir.file("step.wav"), tone = dir.file("tone.wav"),
                music = dir.file("long file.wav");
    const std::vector<std::string> mono = soxFormat(SOUND_PLAY_RATE, 1);
    ASSERT_TRUE(soxMake(ambient, mono, {"synth", "2.0", "sine", "220", "gain", "-12"}));
    ASSERT_TRUE(soxMake(step, mono,
                        {"synth", "0.08", "sine", "3000", "gain", "-6", "fade", "0.005", "0.08", "0.02"}));
    ASSERT_TRUE(soxMake(tone, mono, {"synth", "1.0", "sine", "660", "gain", "-12"}));
    // Three minutes of CD-rate stereo: its conversion takes several blocks' time, and the server plays on
    // meanwhile.
    ASSERT_TRUE(soxMake(music, soxFormat(44100, 2), {"synth", "180", "sine", "1000", "gain", "-18"}));
    std::string capture = dir.file("capture.wav"), log = dir.file("dsp.log");
    const double runSeconds = 6.0;
    ProgramResult r = runProgram(SCENE_EXAMPLE_PATH,
                                 {"scene_example", ambient, step, tone, music, std::to_string(runSeconds)},
                                 dspStandinEnv(capture, log), 60000);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("12 footsteps"), std::string::npos) << r.output;

    // No gap: the device was fed all along, the conversion included.
    for (const DspUnderrun& u : dspStandinUnderruns(log))
        EXPECT_LE(u.ms, 20) << "the device stood empty for " << u.ms << " ms from " << u.atMs << " ms";

    Stereo played = loadCapture(capture);
    ASSERT_GT(played.rate, 0);
    windowRate = played.rate;
    ASSERT_GT(played.left.size(), static_cast<size_t>(runSeconds * played.rate * 0.9));
    // The ambient loop from its first window to the end (its last blocks aside): nothing was dropped.
    std::vector<double> hum = windowLevels(played.left, 220);
    size_t first = 0;
    while (first < hum.size() && hum[first] < 0.03)
        first++;
    ASSERT_LT(first, hum.size()) << "the ambient loop was not heard";
    size_t lastAmbient = first;
    for (size_t i = first; i < hum.size(); i++)
        if (hum[i] >= 0.03)
            lastAmbient = i;
    for (size_t i = first; i <= lastAmbient; i++)
        EXPECT_GE(hum[i], 0.03) << "the ambient loop broke off at " << windowSeconds(i) << " s";

    // Every footstep, half a second after the one before.
    std::vector<double> steps = windowLevels(played.left, 3000);
    std::vector<size_t> onsets;
    for (size_t i = 0; i < steps.size(); i++)
        if (steps[i] > 0.05 && (onsets.empty() || i > onsets.back() + 200 / 23))
            onsets.push_back(i);
    ASSERT_EQ(onsets.size(), 12u) << "footsteps heard";
    for (size_t i = 1; i < onsets.size(); i++)
        EXPECT_NEAR(windowSeconds(onsets[i] - onsets[i - 1]), 0.5, 0.1) << "footstep " << i;

    // The tone's balance: all on the right after a quarter round, on the left after three quarters, and
    // back on the right after five.
    std::vector<double> left = windowLevels(played.left, 660), right = windowLevels(played.right, 660);
    std::vector<double> share;
    for (size_t i = first; i < left.size() && i < right.size(); i++)
        if (left[i] + right[i] > 0.02)
            share.push_back(left[i] / (left[i] + right[i]));
    ASSERT_GT(share.size(), 100u) << "the tone was not heard";
    // The sides it reached, in order (R right, L left), each once until the other is reached.
    std::string sides;
    for (double s : share) {
        char side = s < 0.1 ? 'R' : s > 0.9 ? 'L' : 0;
        if (side && (sides.empty() || sides.back() != side))
            sides += side;
    }
    EXPECT_EQ(sides, "RLR") << "ahead, to the right, behind to the left, and round to the right again";
    EXPECT_LT(*std::min_element(share.begin(), share.end()), 0.05);
    EXPECT_GT(*std::max_element(share.begin(), share.end()), 0.95);

    // The long file, once converted, ahead: on both channels alike.
    EXPECT_NE(r.output.find("plays from"), std::string::npos) << r.output;
    std::vector<double> musicLeft = windowLevels(played.left, 1000),
                        musicRight = windowLevels(played.right, 1000);
    size_t heard = 0;
    for (size_t i = 0; i < musicLeft.size(); i++)
        if (musicLeft[i] > 0.01 && musicRight[i] > 0.01 && std::fabs(musicLeft[i] / musicRight[i] - 1) < 0.1)
            heard++;
    EXPECT_GT(windowSeconds(heard), runSeconds - 2.0 - 1.0) << "the long file plays from its load to the end";
}

}  // namespace
