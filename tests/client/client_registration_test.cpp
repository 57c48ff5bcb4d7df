// Registrations matched to their answers, also after one that gave up; the non-blocking pair; calls of a
// render thread that go on while another thread's registration waits; waits that a stop flag ends.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "launched_server.h"
#include "test_clock.h"
#include "wav_writer.h"

namespace {

// A converter in place of sox that copies its input, already in the server's own format, to the output:
// after a second for names with "slow" in them, failing for names with "bad", and for names with "held"
// only once the test has created its release file. It marks its start in a file of its own.
std::string converterScript(const TempDir& dir) {
    return "in=; prev=; for a; do [ \"$a\" = -r ] && in=$prev; prev=$a; done\n"
           "touch '" +
           dir.file("started") +
           "'\n"
           "case \"$in\" in *held*) while [ ! -e '" +
           dir.file("release") +
           "' ]; do sleep 0.01; done;; esac\n"
           "case \"$in\" in *slow*) sleep 1;; esac\n"
           "case \"$in\" in *bad*) echo \"no sound in $in\" >&2; exit 2;; esac\n"
           "cp \"$in\" \"$out\"";
}

std::vector<int16_t> toneSamples(double seconds) {
    std::vector<int16_t> s;
    int frames = static_cast<int>(seconds * 22050);
    for (int i = 0; i < frames; i++) {
        int16_t v = static_cast<int16_t>((i * 53) % 4001 - 2000);
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}

// Files of the given seconds in the server's format, named for what the converter does with them.
struct Sounds {
    TempDir dir;
    std::string file(const std::string& name, double seconds) {
        std::string path = dir.file(name);
        EXPECT_TRUE(writeWav16Stereo(path, toneSamples(seconds)));
        return path;
    }
};

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

struct Step {
    const char* call;  // "register", "start+wait", "receive", "pause"
    std::string name;  // file under Sounds
    double seconds;    // its length
    int slot;
    int timeoutMs;
    int result;  // expected; for "receive" the expected sign
    double answeredSeconds;
};

TEST(ClientRegistration, EachAnswerReachesItsOwnRegistration) {
    SKIP_WITHOUT_NAMESPACES();
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"after one that timed out",
         {{"register", "slow.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"register", "short.wav", 0.5, 2, 20000, SOUND_OK, 0.5},
          {"register", "long.wav", 3.0, 3, 20000, SOUND_OK, 3.0}}},
        {"after two that timed out",
         {{"register", "slow1.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"register", "slow2.wav", 1.5, 4, 200, SOUND_FAILED, 0},
          {"register", "short.wav", 0.5, 2, 20000, SOUND_OK, 0.5}}},
        {"a late answer that came while nothing waited, then a raw receive",
         {{"register", "slow.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"pause", "", 0, 0, 1500, 0, 0},
          {"receive", "", 0, 0, 300, -1, 0},
          {"register", "short.wav", 0.5, 2, 20000, SOUND_OK, 0.5}}},
        {"the pair, started while an answer is owed",
         {{"register", "slow.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"start+wait", "short.wav", 0.5, 2, 20000, SOUND_OK, 0.5}}},
        // What the server prints about the late one must not be taken for the next one's failure.
        {"after a failing one that timed out",
         {{"register", "slow-bad.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"register", "short.wav", 0.5, 2, 20000, SOUND_OK, 0.5}}},
        {"a failing one after a good one that timed out",
         {{"register", "slow.wav", 2.0, 1, 200, SOUND_FAILED, 0},
          {"register", "bad.wav", 0.5, 2, 20000, SOUND_REFUSED, 0},
          {"register", "short.wav", 0.5, 3, 20000, SOUND_OK, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sounds sounds;
        StandinConverter converter(converterScript(sounds.dir));
        LaunchedServer server;
        ASSERT_TRUE(server.start({converter.bind()})) << server.client.error;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(std::string(step.call) + " " + step.name);
            std::string call = step.call;
            if (call == "pause") {
                sleepMs(step.timeoutMs);
                continue;
            }
            if (call == "receive") {
                char text[64];
                int r = client_receive(&server.client, text, sizeof text, step.timeoutMs);
                EXPECT_EQ(r < 0, step.result < 0) << (r >= 0 ? text : server.client.error);
                continue;
            }
            std::string path = sounds.file(step.name, step.seconds);
            SoundClientSound sound = {-1, -1};
            int r;
            if (call == "register") {
                r = client_register(&server.client, step.slot, path.c_str(), 0, 1.0f, step.timeoutMs, &sound);
            } else {
                SoundClientRegistration registration;
                ASSERT_EQ(
                    client_register_start(&server.client, &registration, step.slot, path.c_str(), 0, 1.0f),
                    SOUND_OK)
                    << server.client.error;
                EXPECT_EQ(registration.result, SOUND_PENDING);
                r = client_register_wait(&server.client, &registration, step.timeoutMs);
                EXPECT_EQ(registration.result, r);
                sound = registration.sound;
            }
            ASSERT_EQ(r, step.result) << server.client.error;
            if (r == SOUND_OK) {
                EXPECT_NEAR(sound.fileSeconds, step.answeredSeconds, 0.01);
            }
            if (r == SOUND_FAILED) {
                EXPECT_NE(std::string(server.client.error).find("no answer to the registration of " + path),
                          std::string::npos)
                    << server.client.error;
            }
            if (r == SOUND_REFUSED) {
                EXPECT_NE(std::string(server.client.error).find("no sound in "), std::string::npos)
                    << server.client.error;
            }
        }
        EXPECT_EQ(server.quit(), 0);
    }
}

// The caller's side of a registration that is held in the converter until the test lets it go.
struct HeldRegistration {
    Sounds sounds;
    StandinConverter converter{converterScript(sounds.dir)};
    LaunchedServer server;
    std::string started = sounds.dir.file("started");
    std::string release = sounds.dir.file("release");

    bool waitForConverter() {
        for (int i = 0; i < 4000 && !fileExists(started); i++)
            sleepMs(5);
        return fileExists(started);
    }
};

TEST(ClientRegistration, RenderThreadCallsGoOnWhileAnotherThreadRegisters) {
    SKIP_WITHOUT_NAMESPACES();
    HeldRegistration held;
    SoundClient* client = &held.server.client;
    ASSERT_TRUE(held.server.start({held.converter.bind()})) << client->error;
    std::string tone = held.sounds.file("tone.wav", 1.0);
    std::string late = held.sounds.file("held.wav", 2.0);
    ASSERT_EQ(client_register(client, 0, tone.c_str(), 1, 1.0f, 20000, nullptr), SOUND_OK) << client->error;
    ASSERT_EQ(unlink(held.started.c_str()), 0);
    ASSERT_EQ(client_clock_start(client, 0), 0) << client->error;
    SoundClientLevel level = {0, 0.98f, 0.5f};
    ASSERT_EQ(client_start_sounds(client, &level, 1), 0) << client->error;

    std::atomic<bool> registered{false};
    int registerResult = 1;
    SoundClientSound sound = {-1, -1};
    std::thread loader([&] {
        registerResult = client_register(client, 1, late.c_str(), 0, 1.0f, 60000, &sound);
        registered = true;
    });
    ASSERT_TRUE(held.waitForConverter()) << "the converter did not start";

    // The render thread's calls while the converter provably still waits for the release. Should one of
    // them wait for the registration, the release comes after 20 s and the test fails instead of hanging.
    std::atomic<bool> rendered{false};
    long long longest = 0;
    int failures = 0;
    std::thread render([&] {
        for (int i = 0; i < 100; i++) {
            long long begin = nowMs();
            if (client_set_amplitude(client, 0, 0.9f + (i % 8) / 100.0f, 0.5f) < 0)
                failures++;
            if (i % 10 == 0 && client_switch(client, 2, i % 20 == 0) < 0)
                failures++;
            long long took = nowMs() - begin;
            longest = took > longest ? took : longest;
            sleepMs(2);
        }
        rendered = true;
    });
    for (int i = 0; i < 2000 && !rendered; i++)
        sleepMs(10);
    EXPECT_TRUE(rendered) << "the render thread's calls waited for the registration";
    EXPECT_FALSE(registered) << "the registration ended before its converter was let go";
    writeFile(held.release, "");
    render.join();
    EXPECT_EQ(failures, 0) << client->error;
    RecordProperty("longest_call_ms", static_cast<int>(longest));
    // The bound is a second check, generous for a loaded machine.
    EXPECT_LT(longest, 250) << "a call waited for the registration";

    loader.join();
    EXPECT_EQ(registerResult, SOUND_OK) << client->error;
    EXPECT_NEAR(sound.fileSeconds, 2.0, 0.01);
    EXPECT_EQ(client_switch(client, 1, 1), 0) << client->error;
    EXPECT_EQ(held.server.quit(), 0);
}

// A browser puts a new sound into a slot that still plays: the clock sends nothing for that slot until the
// answer, since the server would hold such an "AMPL", and every later command with it, for the whole
// conversion; the other sound plays on at its level meanwhile instead of fading.
TEST(ClientRegistration, SlotRegisteredAgainWhilePlayingLeavesTheOthersPlaying) {
    SKIP_WITHOUT_NAMESPACES();
    HeldRegistration held;
    SoundClient* client = &held.server.client;
    ASSERT_TRUE(held.server.start({held.converter.bind()})) << client->error;
    std::string steady = held.sounds.file("steady.wav", 1.0);
    std::string old = held.sounds.file("old.wav", 1.0);
    std::string fresh = held.sounds.file("held.wav", 1.0);
    ASSERT_EQ(client_register(client, 0, steady.c_str(), 1, 1.0f, 20000, nullptr), SOUND_OK) << client->error;
    ASSERT_EQ(client_register(client, 1, old.c_str(), 1, 1.0f, 20000, nullptr), SOUND_OK) << client->error;
    ASSERT_EQ(unlink(held.started.c_str()), 0);
    ASSERT_EQ(client_clock_start(client, 0), 0) << client->error;
    SoundClientLevel levels[] = {{0, 0.98f, 0.5f}, {1, 0.98f, 0.5f}};
    ASSERT_EQ(client_start_sounds(client, levels, 2), 0) << client->error;
    sleepMs(300);

    SoundClientRegistration again;
    ASSERT_EQ(client_register_start(client, &again, 1, fresh.c_str(), 1, 1.0f), SOUND_OK) << client->error;
    ASSERT_TRUE(held.waitForConverter()) << "the converter did not start";
    // Far longer than the 20 blocks in which an unrefreshed slot falls silent.
    sleepMs(1500);
    writeFile(held.release, "");
    EXPECT_EQ(client_register_wait(client, &again, 20000), SOUND_OK) << again.error;
    sleepMs(200);
    client_clock_stop(client);
    EXPECT_EQ(held.server.quit(), 0);

    Stereo played = loadCapture(held.server.capturePath);
    ASSERT_GT(played.left.size(), 0u) << "no capture";
    size_t first, last;
    soundRegion(played, 0.01, &first, &last);
    ASSERT_LT(first, last) << "nothing was heard";
    // 250 ms, looked at every 50 ms: a refresh one block late on a busy machine lowers one block of five a
    // little, a sound that fades for want of its refreshes is gone from all of them.
    const size_t window = played.rate / 4, step = played.rate / 20;
    ASSERT_GT(last, first + 4 * window);
    // Both sounds at first; the steady one alone is half that, and it must never fall well below.
    double both = rms(played.left, first, first + window);
    double lowest = both;
    size_t lowestAt = first;
    for (size_t at = first; at + window <= last - window; at += step) {
        double level = rms(played.left, at, at + window);
        if (level < lowest) {
            lowest = level;
            lowestAt = at;
        }
    }
    EXPECT_GT(lowest, 0.35 * both) << "the steady sound fell to " << lowest / both << " of the start at "
                                   << static_cast<double>(lowestAt - first) / played.rate << " s";
}

TEST(ClientRegistration, PairPollsWithoutWaitingAndTakesOneTurnAtATime) {
    SKIP_WITHOUT_NAMESPACES();
    HeldRegistration held;
    SoundClient* client = &held.server.client;
    ASSERT_TRUE(held.server.start({held.converter.bind()})) << client->error;
    std::string late = held.sounds.file("held.wav", 1.5);
    std::string other = held.sounds.file("other.wav", 0.5);

    SoundClientRegistration first, second;
    ASSERT_EQ(client_register_start(client, &first, 1, late.c_str(), 0, 1.0f), SOUND_OK) << client->error;
    ASSERT_TRUE(held.waitForConverter());
    EXPECT_EQ(client_register_poll(client, &first), SOUND_PENDING);
    EXPECT_EQ(client_register_wait(client, &first, 50), SOUND_PENDING);
    EXPECT_EQ(client_register_start(client, &second, 2, other.c_str(), 0, 1.0f), SOUND_BUSY);
    EXPECT_EQ(second.result, SOUND_BUSY);
    // Arguments are refused before the turn is looked at.
    EXPECT_EQ(client_register_start(client, &second, 200, other.c_str(), 0, 1.0f), SOUND_INVALID);

    writeFile(held.release, "");
    EXPECT_EQ(client_register_wait(client, &first, 20000), SOUND_OK) << first.error;
    EXPECT_NEAR(first.sound.fileSeconds, 1.5, 0.01);
    EXPECT_EQ(client_register_poll(client, &first), SOUND_OK) << "an outcome stays";

    ASSERT_EQ(client_register_start(client, &second, 2, other.c_str(), 0, 1.0f), SOUND_OK) << client->error;
    int r = SOUND_PENDING;
    for (int i = 0; i < 20000 && r == SOUND_PENDING; i++) {
        r = client_register_poll(client, &second);
        sleepMs(1);
    }
    EXPECT_EQ(r, SOUND_OK) << second.error;
    EXPECT_NEAR(second.sound.fileSeconds, 0.5, 0.01);
    EXPECT_EQ(held.server.quit(), 0);
}

// A conversion nobody waits for any more would hold the "QUIT" back for as long as it runs; the quit ends
// its converter, and the server ends by the "QUIT" (status 0) instead of being killed at the deadline.
TEST(ClientRegistration, QuitEndsTheConversionOfOneGivenUp) {
    SKIP_WITHOUT_NAMESPACES();
    struct Case {
        const char* what;
        bool abandoned;  // given up by a timeout; else still under way in the pair
    } cases[] = {{"timed out", true}, {"still under way", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRegistration held;
        SoundClient* client = &held.server.client;
        ASSERT_TRUE(held.server.start({held.converter.bind()})) << client->error;
        std::string late = held.sounds.file("held.wav", 1.0);
        SoundClientRegistration pending;
        if (c.abandoned) {
            EXPECT_EQ(client_register(client, 1, late.c_str(), 0, 1.0f, 200, nullptr), SOUND_FAILED);
        } else {
            ASSERT_EQ(client_register_start(client, &pending, 1, late.c_str(), 0, 1.0f), SOUND_OK);
        }
        ASSERT_TRUE(held.waitForConverter());
        // Never released: only the quit can end the converter.
        int status = client_quit(client, 10000);
        EXPECT_EQ(exitCodeOf(status), 0) << client->error;
    }
}

volatile sig_atomic_t stopFlag = 0;

void onAlarm(int) {
    stopFlag = 1;
}

// Each wait returns "interrupted" soon after a signal handler sets the flag, long before its deadline.
TEST(ClientStop, FlagSetInASignalHandlerEndsEveryWait) {
    SKIP_WITHOUT_NAMESPACES();
    HeldRegistration held;
    SoundClient* client = &held.server.client;
    ASSERT_TRUE(held.server.start({held.converter.bind()})) << client->error;
    std::string late = held.sounds.file("held.wav", 1.0);
    client_set_stop(client, &stopFlag);
    struct sigaction action = {};
    action.sa_handler = onAlarm;
    struct sigaction saved;
    sigaction(SIGALRM, &action, &saved);
    SoundClientRegistration pending;
    struct Wait {
        const char* what;
        std::function<int()> run;
    } waits[] = {
        {"receive",
         [&] {
             char text[64];
             return client_receive(client, text, sizeof text, 60000);
         }},
        {"the server's end", [&] { return client_wait_exit(client, 60000); }},
        {"a registration", [&] { return client_register(client, 1, late.c_str(), 0, 1.0f, 60000, nullptr); }},
        {"the pair's wait",
         [&] {
             int started = client_register_start(client, &pending, 2, late.c_str(), 0, 1.0f);
             return started < 0 ? started : client_register_wait(client, &pending, 60000);
         }},
    };
    for (const Wait& wait : waits) {
        stopFlag = 0;
        itimerval timer = {{0, 0}, {0, 200 * 1000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
        long long begin = nowMs();
        EXPECT_EQ(wait.run(), SOUND_INTERRUPTED) << wait.what << ": " << client->error;
        EXPECT_LT(nowMs() - begin, 30000) << wait.what;
        EXPECT_EQ(stopFlag, 1) << wait.what << " returned before the signal";
    }
    sigaction(SIGALRM, &saved, nullptr);
    // The interrupted pair is still under way; given up, the turn is free again, and the server still ends by
    // "QUIT" once its converter is let go.
    EXPECT_EQ(pending.result, SOUND_PENDING);
    client_register_abandon(client, &pending);
    stopFlag = 0;
    writeFile(held.release, "");
    EXPECT_EQ(held.server.quit(), 0);
}

}  // namespace
