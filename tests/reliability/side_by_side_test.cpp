// Servers side by side: two servers of one user that convert into the same slots at the same moments, each
// on its own queue pair and device stand-in, answer and play only their own sounds.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "program_runner.h"
#include "sound_make.h"
#include "test_clock.h"
#include "tone_measure.h"

namespace {

// One sound a server registers: its file, the pitch sent with it and the duration its reply carries.
struct Voice {
    std::string path;
    std::string pitch;
    int hz;     // the tone it plays at that pitch
    bool slow;  // a conversion long enough for the other server to come in while it runs
    std::string duration;
};

struct Side {
    const char* name;
    LaunchedServer server;
    std::vector<Voice> voices;
    int played = 0;
};

void makeTone(const std::string& path, const char* seconds, int hz) {
    std::string said;
    ASSERT_TRUE(soxMake(path, {"-r", "44100", "-c", "1"},
                        {"synth", seconds, "sine", std::to_string(hz), "vol", "0.1"}, &said))
        << path << ": " << said;
}

std::string regsText(const Voice& v, int slot) {
    return "REGS " + v.path + " " + std::to_string(slot) + " 0 " + v.pitch + " 0 0";
}

// The server's lines that say something went wrong, but for one: a server of another test, beside these two,
// that holds a slot's file at the fixed path past the wait (its converter starved or stopped) sends the
// conversion into this user's own folder, and it plays from there as from the fixed path.
std::string complaints(const std::string& out) {
    static const std::regex elsewhere(
        "SoundServer:/tmp/sound[0-9]+\\.wav is held by another program that does not let it go; this "
        "conversion goes into /[^ ]+ instead");
    std::string said;
    size_t from = 0;
    while (from < out.size()) {
        size_t end = out.find('\n', from);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(from, end - from);
        if (line.find("SoundServer:") != std::string::npos && !std::regex_match(line, elsewhere))
            said += line + "\n";
        from = end + 1;
    }
    return said;
}

TEST(SideBySide, TwoServersEachAnswerAndPlayOnlyTheirOwnSounds) {
    TempDir sounds;
    Side a{"A", {}, {}}, b{"B", {}, {}};
    // Distinct durations and tones on either side; the slow ones are 30 s at pitch 0.1, some 26 MB each.
    struct Made {
        Side* side;
        const char* file;
        const char* seconds;
        int hz;
        const char* pitch;
        bool slow;
    } made[] = {
        {&a, "a1.wav", "0.3", 700, "1.0", false},  {&a, "a2.wav", "0.7", 1000, "1.0", false},
        {&a, "a3.wav", "30", 300, "0.1", true},    {&b, "b1.wav", "0.5", 1900, "1.0", false},
        {&b, "b2.wav", "0.9", 2500, "1.0", false}, {&b, "b3.wav", "31", 500, "0.1", true},
    };
    for (const auto& m : made) {
        std::string path = sounds.file(m.file);
        makeTone(path, m.seconds, m.hz);
        m.side->voices.push_back({path, m.pitch, m.hz, m.slow, ""});
    }
    for (Side* side : {&a, &b})
        ASSERT_TRUE(side->server.start()) << side->name << ": " << side->server.client.error;

    // Each duration as a server alone answers it.
    for (Side* side : {&a, &b}) {
        for (auto& v : side->voices) {
            std::string reply = side->server.regs(regsText(v, 0).substr(5));
            ASSERT_EQ(reply.rfind("REGS 0 ", 0), 0u) << reply;
            v.duration = reply.substr(7);
            ASSERT_NE(v.duration, "1.000000") << v.path << side->server.output();
        }
    }
    for (const auto& va : a.voices)
        for (const auto& vb : b.voices)
            ASSERT_NE(va.duration, vb.duration) << "the sides must be told apart by their replies";

    std::mt19937 random(20261218);
    auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const int rounds = 150;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Mostly the same slot on both sides, and now and then one side's conversion is slow.
        int slotA = pick(0, 2), slotB = pick(0, 3) == 0 ? pick(0, 2) : slotA;
        const Voice& va = a.voices[pick(0, 9) == 0 ? 2 : pick(0, 1)];
        const Voice& vb = b.voices[pick(0, 9) == 0 ? 2 : pick(0, 1)];
        bool aFirst = pick(0, 1) == 0;
        int lag = pick(0, 30);
        ASSERT_TRUE((aFirst ? a : b).server.send(aFirst ? regsText(va, slotA) : regsText(vb, slotB)));
        sleepMs(lag);
        ASSERT_TRUE((aFirst ? b : a).server.send(aFirst ? regsText(vb, slotB) : regsText(va, slotA)));
        EXPECT_EQ(a.server.reply(), "REGS " + std::to_string(slotA) + " " + va.duration);
        EXPECT_EQ(b.server.reply(), "REGS " + std::to_string(slotB) + " " + vb.duration);

        // Each side plays what it registered (the fast ones), both at once.
        bool playA = !va.slow, playB = !vb.slow;
        if (playA)
            a.server.send("ACTV " + std::to_string(slotA) + " 1");
        if (playB)
            b.server.send("ACTV " + std::to_string(slotB) + " 1");
        for (int i = 0; i < 6; i++) {
            if (playA)
                a.server.send("AMPL " + std::to_string(slotA) + " 0.98 0.5 0");
            if (playB)
                b.server.send("AMPL " + std::to_string(slotB) + " 0.98 0.5 0");
            sleepMs(10);
        }
        a.played += playA;
        b.played += playB;
        a.server.send("ACTV " + std::to_string(slotA) + " 0");
        b.server.send("ACTV " + std::to_string(slotB) + " 0");
    }
    for (Side* side : {&a, &b})
        EXPECT_EQ(side->server.quit(), 0) << side->name;

    for (Side* side : {&a, &b}) {
        SCOPED_TRACE(side->name);
        Side* other = side == &a ? &b : &a;
        std::string out = side->server.output();
        EXPECT_EQ(complaints(out), "") << out;
        ASSERT_TRUE(readDspCapture(side->server.capturePath).valid);
        std::vector<double> left = loadCapture(side->server.capturePath).left;
        int sounding = 0;
        for (size_t from = 0; from + 1024 <= left.size(); from += 1024) {
            double own = 0, foreign = 0;
            for (const auto& v : side->voices)
                own = std::max(own, toneLevel(left, from, from + 1024, v.hz, 22050));
            for (const auto& v : other->voices)
                foreign = std::max(foreign, toneLevel(left, from, from + 1024, v.hz, 22050));
            // The tones play at 0.1 of full scale.
            if (own > 0.05)
                sounding++;
            ASSERT_LT(foreign, 0.01) << "the other server's tone in block " << from / 1024 << " (own " << own
                                     << ")";
        }
        EXPECT_GE(sounding, side->played) << "each round played at least one block of its own tone";
    }
}

}  // namespace
