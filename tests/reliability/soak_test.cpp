// A long seeded stream of valid and malformed commands over all 128 slots against the real server, the real
// converter and the device stand-in: every text beginning "REGS" is answered exactly once and in order, the
// server is alive at the end, and its memory stays flat once every slot has been registered. SOAK_SEED and
// SOAK_SECONDS override the seed and the time bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "launched_server.h"
#include "sound_make.h"
#include "test_clock.h"

namespace {

// One expected reply: the exact text, or only its "REGS " beginning where the slot cannot be told.
struct Expected {
    std::string text;
    bool exact;
    int slot = -1;  // a real conversion's slot, whose file another program may take away
};

struct Memory {
    long rssKb = -1;
    long hwmKb = -1;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    if (at != std::string::npos)
        m.rssKb = atol(status.c_str() + at + 6);
    at = status.find("VmHWM:");
    if (at != std::string::npos)
        m.hwmKb = atol(status.c_str() + at + 6);
    return m;
}

// How often the server said that another program took the converted file of slot away from it: replaced it
// at the shared path before it was read, or held it (there and in this user's own directory). Other servers
// on the machine, and tests that plant files at those paths, may do so at any time; such a "REGS" is answered
// as failed, with the line that says why.
int takenAwayLines(const std::string& output, int slot) {
    std::string file = "sound" + std::to_string(slot) + ".wav";
    int lines = 0;
    for (const std::string& said :
         {file + " was replaced before it was read", file + ": another program holds it"})
        for (size_t at = output.find(said); at != std::string::npos; at = output.find(said, at + 1))
            lines++;
    return lines;
}

std::string lastWords(const std::string& output) {
    return output.size() > 2000 ? output.substr(output.size() - 2000) : output;
}

long envNumber(const char* name, long fallback) {
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

struct Stream {
    std::mt19937 random;
    std::vector<std::string> sounds;     // converted by the real converter
    std::vector<std::string> durations;  // their replies' durations
    std::string missing;
    int regsGood = 0, regsFailing = 0, regsOutOfRange = 0, regsMalformed = 0, others = 0;

    int pick(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    }
    std::string number() {
        static const char* odd[] = {"nan", "inf",  "-inf",       "1e30", "-1e30",
                                    "0",   "-0.5", "2147483648", "x",    ""};
        if (pick(0, 3) == 0)
            return odd[pick(0, 9)];
        return std::to_string(pick(-200, 1200) / 1000.0);
    }
    std::string junk(int maxLength, bool wordsOnly) {
        static const char alphabet[] = "abcXYZ019 .-+e\tn";
        std::string s;
        int n = pick(0, maxLength);
        for (int i = 0; i < n; i++)
            s += wordsOnly ? alphabet[pick(0, sizeof alphabet - 2)] : static_cast<char>(pick(1, 255));
        return s;
    }
    static bool beginsRegs(const std::string& bytes) {
        size_t text = strnlen(bytes.data(), bytes.size());
        return text >= 4 && bytes.compare(0, 4, "REGS") == 0;
    }
    static bool beginsQuit(const std::string& bytes) {
        return strnlen(bytes.data(), bytes.size()) >= 4 && bytes.compare(0, 4, "QUIT") == 0;
    }

    // The next message's bytes (with the NUL a client sends, unless raw), and what it must be answered with.
    std::string next(std::vector<Expected>& expect) {
        int kind = pick(0, 99);
        std::string text;
        bool raw = false;
        if (kind < 30) {
            text = "AMPL " + std::to_string(pick(0, 127)) + " " + std::to_string(pick(0, 120) / 100.0) + " " +
                   std::to_string(pick(0, 100) / 100.0) + " 0";
        } else if (kind < 38) {
            text = "AMPL " + std::to_string(pick(-3, 3) * 100 + pick(-1, 1)) + " " + number() + " " +
                   number() + " " + number();
        } else if (kind < 50) {
            text = "ACTV " + std::to_string(pick(0, 127)) + " " + std::to_string(pick(0, 1));
        } else if (kind < 55) {
            static const char* slots[] = {"-1", "128", "99999", "-2147483648", "5", "x"};
            static const char* values[] = {"2", "-1", "1", "", "1e3", "0"};
            text = std::string("ACTV ") + slots[pick(0, 5)] + " " + values[pick(0, 5)];
        } else if (kind < 62) {
            int slot = pick(0, 127), which = pick(0, static_cast<int>(sounds.size()) - 1);
            static const char* pitches[] = {"1.0", "0.99", "1.005", "nan", "0.001", "-3"};
            text = "REGS " + sounds[which] + " " + std::to_string(slot) + " " + std::to_string(pick(0, 2)) +
                   " " + pitches[pick(0, 5)] + " 0 0";
            expect.push_back({"REGS " + std::to_string(slot) + " " + durations[which], true, slot});
            regsGood++;
        } else if (kind < 64) {
            int slot = pick(0, 127);
            text = "REGS " + missing + " " + std::to_string(slot) + " 1 1.0 0 0";
            expect.push_back({"REGS " + std::to_string(slot) + " 1.000000", true});
            regsFailing++;
        } else if (kind < 69) {
            int slot = pick(0, 1) ? pick(128, 100000) : -pick(1, 100000);
            text = "REGS /none " + std::to_string(slot) + " 0 1.0 0 0";
            expect.push_back({"REGS " + std::to_string(slot) + " 1.000000", true});
            regsOutOfRange++;
        } else if (kind < 74) {
            // Names of letters only, so no junk name reaches a real file or device.
            text = "REGS" + std::string(pick(0, 1) ? " " : "_") + "q" + junk(40, true);
        } else if (kind < 84) {
            static const char* words[] = {"OK", "quit", "QUI", "regs 1 1 1 1 1", "AMP", "ACT", "", "REG"};
            text = std::string(words[pick(0, 7)]) + junk(20, true);
        } else if (kind < 96) {
            raw = true;
            text = junk(256, false);
            if (pick(0, 2) == 0 && text.size() >= 4)
                text.replace(0, 4, pick(0, 1) ? "REGS" : (pick(0, 1) ? "AMPL" : "ACTV"));
        } else {
            static const char* heads[] = {"REGS ", "AMPL ", "ACTV ", "NOPE "};
            text = heads[pick(0, 3)] + std::string(250, 'w');
        }
        if (beginsQuit(text))
            text[0] = 'q';
        if (!raw)
            text.push_back('\0');
        if (text.size() > 256)
            text.resize(256);
        bool known = kind >= 55 && kind < 69;
        if (!known && beginsRegs(text)) {
            expect.push_back({"REGS ", false});
            regsMalformed++;
        } else if (!known) {
            others++;
        }
        return text;
    }
};

TEST(Soak, RandomStreamAllAnsweredInOrderMemoryFlat) {
    TempDir work;  // the server's working directory: names that are not paths find nothing there
    Stream stream;
    unsigned seed = static_cast<unsigned>(envNumber("SOAK_SEED", 20261218));
    stream.random.seed(seed);
    SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));
    const bool measured = !TEST_SANITIZED && !TEST_VALGRIND;
    const long seconds = envNumber("SOAK_SECONDS", measured ? 40 : 15);
    const char* lengths[] = {"0.1", "0.2", "0.3"};
    for (int i = 0; i < 3; i++) {
        std::string path = work.file("sound" + std::to_string(i) + ".wav");
        std::string said;
        ASSERT_TRUE(soxMake(path, {"-r", "44100", "-c", "1"},
                            {"synth", lengths[i], "sine", "330", "vol", "0.2"}, &said))
            << said;
        stream.sounds.push_back(path);
        stream.durations.push_back(std::string(lengths[i]) + std::string(8 - strlen(lengths[i]), '0'));
    }
    stream.missing = work.file("missing.ogg");

    LaunchedServer server;
    ASSERT_TRUE(server.start({"LAUNCH_DIR=" + work.path})) << server.client.error << server.output();

    long sent = 0, answered = 0;
    std::vector<int> takenAway(128, 0);  // per slot: failed answers the server explained so
    auto exchange = [&](const std::vector<std::string>& messages, const std::vector<Expected>& expect) {
        for (const auto& m : messages) {
            ASSERT_EQ(client_send_raw(&server.client, 1, m.data(), m.size()), 0) << server.client.error;
            sent++;
        }
        for (const auto& e : expect) {
            std::string r = server.reply();
            if (e.exact && e.slot >= 0 && r != e.text &&
                r == "REGS " + std::to_string(e.slot) + " 1.000000" &&
                takenAwayLines(server.output(), e.slot) > takenAway[e.slot]) {
                takenAway[e.slot]++;
                answered++;
                continue;
            }
            if (e.exact) {
                ASSERT_EQ(r, e.text) << "reply " << answered << " after " << sent
                                     << " messages; the server's last "
                                     << "words:\n"
                                     << lastWords(server.output());
            } else {
                ASSERT_EQ(r.rfind("REGS ", 0), 0u) << r << ": reply " << answered;
            }
            answered++;
        }
    };

    // Every slot registered once, then a first stretch of the stream so that each path has run.
    for (int slot = 0; slot < 128; slot++) {
        std::vector<Expected> expect = {
            {"REGS " + std::to_string(slot) + " " + stream.durations[slot % 3], true, slot}};
        ASSERT_NO_FATAL_FAILURE(
            exchange({"REGS " + stream.sounds[slot % 3] + " " + std::to_string(slot) + " " +
                          std::to_string(slot % 2) + " 1.0 0 0" + std::string(1, '\0'),
                      "ACTV " + std::to_string(slot) + " 1" + std::string(1, '\0')},
                     expect));
    }
    auto burst = [&]() {
        std::vector<std::string> messages;
        std::vector<Expected> expect;
        int n = stream.pick(1, 30);
        for (int i = 0; i < n; i++)
            messages.push_back(stream.next(expect));
        exchange(messages, expect);
    };
    while (sent < 1500) {
        ASSERT_NO_FATAL_FAILURE(burst());
    }
    Memory before = memoryOf(server.client.serverPid);
    long regsBefore = stream.regsGood + stream.regsFailing;

    long long start = nowMs();
    while (nowMs() - start < seconds * 1000LL && sent < 30000) {
        ASSERT_NO_FATAL_FAILURE(burst());
    }
    Memory after = memoryOf(server.client.serverPid);

    EXPECT_EQ(server.reply(300).rfind("<none", 0), 0u) << "a reply no command asked for";
    EXPECT_EQ(client_wait_exit(&server.client, 10), -1) << "the server ended during the stream";
    ASSERT_NO_FATAL_FAILURE(
        exchange({std::string("REGS /none 777 0 1.0 0 0", 25)}, {{"REGS 777 1.000000", true}}));
    EXPECT_EQ(server.quit(), 0);

    long conversions = stream.regsGood + stream.regsFailing - regsBefore;
    int tookAway = 0;
    for (int n : takenAway)
        tookAway += n;
    if (tookAway > 0)
        printf("soak: %d conversions answered as failed since another program took their file away\n",
               tookAway);
    printf(
        "soak: seed %u, %ld messages (%d REGS converted, %d failing, %d out of range, %d malformed, %d "
        "others), "
        "%ld replies; VmRSS %ld -> %ld kB, VmHWM %ld -> %ld kB over %ld re-registrations\n",
        seed, sent, stream.regsGood, stream.regsFailing, stream.regsOutOfRange, stream.regsMalformed,
        stream.others, answered, before.rssKb, after.rssKb, before.hwmKb, after.hwmKb, conversions);
    EXPECT_GT(conversions, 100) << "too few re-registrations to show a leak";
    if (measured) {
        ASSERT_GT(before.rssKb, 0);
        // A record and its stream kept per repeated REGS would add some 12 kB each.
        EXPECT_LE(after.rssKb - before.rssKb, 256) << "VmRSS grew";
        EXPECT_LE(after.hwmKb - before.hwmKb, 256) << "VmHWM grew";
    }
}

}  // namespace
