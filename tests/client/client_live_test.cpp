// The library in the live way, seen from the server's side of the queues: the test itself is the peer. It
// starts a program that says what a live server says at its start, answers "OK" for it, then reads every
// command the library sends and answers registrations in whatever order it likes. So what the library
// sends (levels only when they change, refreshes of idle slots only) and how it matches answers to
// registrations is checked message by message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <vector>

#include "client_server_run.h"
#include "test_clock.h"
#include "test_support.h"

namespace {

struct PeerMessage {
    long mtype;
    char mtext[SOUND_MESSAGE_SIZE];
};

struct Received {
    long long atMs;
    std::string text;
};

// A live server's part played by the test.
struct LivePeer {
    TempDir dir;
    std::string program = dir.file("live_server.sh");
    std::string logPath = dir.file("server.log");
    SoundClient client;

    LivePeer() {
        client_init(&client);
    }
    // The program takes no "QUIT": it is ended at once rather than after client_close's wait for it.
    ~LivePeer() {
        client_kill_server(&client);
        client_close(&client);
    }

    // The program prints the live way's line and waits; the test says "OK" in its place.
    bool open() {
        writeFile(program, std::string("#!/bin/sh\necho '") + SOUND_SAYS_LIVE +
                               "44100 Hz, blocks of 235 frames, 4 blocks queued'\nexec sleep 120\n");
        if (chmod(program.c_str(), 0755) != 0 || client_create_queues(&client, 0) < 0)
            return false;
        SoundClientStart start{program.c_str(), nullptr, nullptr, logPath.c_str(), 0};
        if (client_start_server(&client, &start) < 0)
            return false;
        // The line is out before the "OK", as a server sets up its device first.
        for (long long until = nowMs() + 20000;
             readFile(logPath).find(SOUND_SAYS_LIVE) == std::string::npos;) {
            if (nowMs() > until)
                return false;
            sleepMs(2);
        }
        answer("OK");
        return client_wait_ready(&client, 20000) == 0;
    }

    void answer(const std::string& text) {
        PeerMessage m;
        m.mtype = 1;
        snprintf(m.mtext, sizeof m.mtext, "%s", text.c_str());
        ASSERT_EQ(msgsnd(client.replyQueue, &m, text.size() + 1, 0), 0);
    }

    // Every command waiting now, in the order sent.
    std::vector<Received> take() {
        std::vector<Received> got;
        PeerMessage m;
        while (msgrcv(client.commandQueue, &m, sizeof m.mtext, 0, IPC_NOWAIT | MSG_NOERROR) >= 0)
            got.push_back({nowMs(), m.mtext});
        return got;
    }
};

// "AMPL slot a b 0" for the slot, its values read back; false for other commands.
bool levelOf(const std::string& text, int slot, float* amplitude, float* balance) {
    int named;
    return sscanf(text.c_str(), "AMPL %d %f %f", &named, amplitude, balance) == 3 && named == slot;
}

int levelsFor(const std::vector<Received>& got, int slot) {
    int n = 0;
    float a, b;
    for (const Received& r : got)
        n += levelOf(r.text, slot, &a, &b);
    return n;
}

TEST(ClientLive, TheServerSaysItPlaysLive) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    EXPECT_EQ(peer.client.live, 1);
    EXPECT_EQ(peer.client.liveRate, 44100);
}

// The server holds what it was sent: the same level again travels only once the slot is due for a refresh.
TEST(ClientLive, ALevelIsSentOnlyWhenItChanges) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    struct Step {
        const char* what;
        float amplitude, balance;
        int repeat;
        int sent;
    };
    const Step steps[] = {
        {"the first level", 0.5f, 0.5f, 10, 1},
        {"a new amplitude", 0.6f, 0.5f, 10, 1},
        {"a new balance", 0.6f, 0.25f, 10, 1},
        {"back to an earlier one", 0.5f, 0.5f, 3, 1},
        {"a change finer than the command's text carries", 0.5f, 0.50000006f, 3, 0},
        {"the finest change it carries", 0.5f, 0.500001f, 3, 1},
    };
    for (const Step& s : steps) {
        long long began = nowMs();
        for (int i = 0; i < s.repeat; i++)
            ASSERT_EQ(client_set_amplitude(&peer.client, 4, s.amplitude, s.balance), 0) << peer.client.error;
        std::vector<Received> got = peer.take();
        // Repeats spread over a refresh period go out again, as they should: that only happens on a
        // machine that stalled this loop for so long.
        if (nowMs() - began < SOUND_LIVE_REFRESH_MS) {
            EXPECT_EQ(levelsFor(got, 4), s.sent) << s.what;
        }
        if (s.sent == 0)
            continue;
        ASSERT_FALSE(got.empty()) << s.what;
        float a, b;
        ASSERT_TRUE(levelOf(got.back().text, 4, &a, &b)) << s.what << ": " << got.back().text;
        EXPECT_EQ(a, s.amplitude) << s.what;
        EXPECT_EQ(b, s.balance) << s.what;
    }
    // Once a refresh is due the same level goes out again: a caller without the clock keeps its slot.
    sleepMs(SOUND_LIVE_REFRESH_MS + 20);
    ASSERT_EQ(client_set_amplitude(&peer.client, 4, 0.5f, 0.500001f), 0);
    EXPECT_EQ(levelsFor(peer.take(), 4), 1);
}

// The clock repeats only the level of a switched-on slot that nothing was sent for: one set every frame
// costs it nothing, an idle one is refreshed well inside the server's hold, an off one never.
TEST(ClientLive, TheClockRefreshesOnlyIdleSwitchedOnSlots) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    ASSERT_EQ(client_set_amplitude(&peer.client, 1, 0.7f, 0.3f), 0);
    ASSERT_EQ(client_set_amplitude(&peer.client, 2, 0.9f, 0.5f), 0);
    ASSERT_EQ(client_switch(&peer.client, 0, 1), 0);
    ASSERT_EQ(client_switch(&peer.client, 1, 1), 0);
    peer.take();
    ASSERT_EQ(client_clock_start(&peer.client, 0), 0) << peer.client.error;
    std::vector<Received> got;
    long long begin = nowMs(), lastCall = begin, longestGap = 0;
    SoundClientPace pace;
    ASSERT_EQ(client_pace_begin_rate(&pace, 60.0), SOUND_OK);
    int frames = 0;
    // Slot 0 moves every frame, slot 1 stays where it is, slot 2 is off.
    while (nowMs() - begin < 2000) {
        float a = 0.5f + 0.4f * static_cast<float>(frames % 100) / 100.0f;
        ASSERT_EQ(client_set_amplitude(&peer.client, 0, a, 0.5f), 0);
        long long now = nowMs();
        longestGap = now - lastCall > longestGap ? now - lastCall : longestGap;
        lastCall = now;
        frames++;
        for (Received& r : peer.take())
            got.push_back(r);
        client_pace_wait(&peer.client, &pace);
    }
    long long elapsed = nowMs() - begin;
    client_clock_stop(&peer.client);
    for (Received& r : peer.take())
        got.push_back(r);

    // Slot 0: one level a frame, from the caller alone (a repeat would be the clock's).
    int repeats = 0;
    float lastA = -1, a, b;
    for (const Received& r : got)
        if (levelOf(r.text, 0, &a, &b)) {
            repeats += a == lastA;
            lastA = a;
        }
    EXPECT_EQ(levelsFor(got, 0), frames);
    if (longestGap < SOUND_LIVE_REFRESH_MS / 2) {
        EXPECT_EQ(repeats, 0) << "the clock repeated a slot the caller set every frame";
    }
    // Slot 1: its own level, at most once a refresh period and at least once a hold.
    long long previous = begin;
    int refreshes = 0;
    for (const Received& r : got)
        if (levelOf(r.text, 1, &a, &b)) {
            EXPECT_EQ(a, 0.7f);
            EXPECT_EQ(b, 0.3f);
            EXPECT_LT(r.atMs - previous, SOUND_LIVE_HOLD_MS)
                << "a refresh came too late for the server's hold";
            previous = r.atMs;
            refreshes++;
        }
    EXPECT_GE(refreshes, static_cast<int>(elapsed / SOUND_LIVE_HOLD_MS));
    EXPECT_LE(refreshes, static_cast<int>(elapsed / SOUND_LIVE_REFRESH_MS) + 1);
    // Slot 2 is off; nothing but "AMPL" came from the clock.
    EXPECT_EQ(levelsFor(got, 2), 0);
    for (const Received& r : got)
        EXPECT_EQ(r.text.rfind("AMPL ", 0), 0u) << r.text;
}

// Several registrations are under way at once; each answer goes to the oldest registration of its slot
// still waiting, whatever order the slots are answered in; one given up has its answer dropped; a slot's
// fifth waits for room; a failure is told by the lines that name its own file.
TEST(ClientLive, RegistrationsAreMatchedToTheirAnswersBySlot) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    std::vector<std::string> files;
    for (int i = 0; i < 11; i++) {
        files.push_back(peer.dir.file("sound" + std::to_string(i) + ".wav"));
        writeFile(files.back(), "any bytes: the peer converts nothing\n");
    }
    SoundClientRegistration r[11];
    const int slots[11] = {3, 5, 3, 7, 9, 9, 12, 12, 12, 12, 12};
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(client_register_start(&peer.client, &r[i], slots[i], files[i].c_str(), 0, 1.0f), SOUND_OK)
            << i << ": " << peer.client.error;
    std::vector<Received> sent = peer.take();
    ASSERT_EQ(sent.size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(sent[i].text, "REGS " + files[i] + " " + std::to_string(slots[i]) + " 0 1.000000 0 0");
    // A slot takes SOUND_LIVE_WAITING at once: the fifth of slot 12 goes out once one is answered.
    ASSERT_EQ(SOUND_LIVE_WAITING, 4);
    ASSERT_EQ(client_register_start(&peer.client, &r[10], 12, files[10].c_str(), 0, 1.0f), SOUND_OK);
    EXPECT_TRUE(peer.take().empty()) << "a fifth registration of one slot was sent at once";
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(client_register_poll(&peer.client, &r[i]), SOUND_PENDING) << i;

    client_register_abandon(&peer.client, &r[4]);
    // The file of registration 3 could not be converted: the server's lines name it.
    FILE* log = fopen(peer.logPath.c_str(), "a");
    ASSERT_NE(log, nullptr);
    fprintf(log, "%s\n\t %s\n", SOUND_SAYS_OPEN_PROBLEM, files[3].c_str());
    fclose(log);
    for (const char* a : {"REGS 7 1.000000", "REGS 9 1.000000", "REGS 5 2.000000", "REGS 3 1.500000",
                          "REGS 12 0.100000", "REGS 3 2.500000", "REGS 9 3.000000"})
        peer.answer(a);
    struct Expect {
        int index;
        int result;
        double seconds;
    };
    const Expect expected[] = {{1, SOUND_OK, 2.0},    {0, SOUND_OK, 1.5}, {2, SOUND_OK, 2.5},
                               {3, SOUND_REFUSED, 0}, {5, SOUND_OK, 3.0}, {6, SOUND_OK, 0.1}};
    for (const Expect& e : expected) {
        EXPECT_EQ(client_register_wait(&peer.client, &r[e.index], 5000), e.result)
            << e.index << ": " << r[e.index].error;
        if (e.result == SOUND_OK) {
            EXPECT_NEAR(r[e.index].sound.fileSeconds, e.seconds, 1e-6) << e.index;
        }
    }
    EXPECT_NE(std::string(r[3].error).find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << r[3].error;
    EXPECT_NE(std::string(r[3].error).find(files[3]), std::string::npos) << r[3].error;
    EXPECT_EQ(r[4].result, SOUND_FAILED);
    // Room was made in slot 12: its fifth went out at the poll, behind the three still waiting.
    EXPECT_EQ(client_register_poll(&peer.client, &r[10]), SOUND_PENDING);
    std::vector<Received> fifth = peer.take();
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_EQ(fifth[0].text.rfind("REGS " + files[10] + " 12 ", 0), 0u) << fifth[0].text;
    for (const char* a : {"REGS 12 0.200000", "REGS 12 0.300000", "REGS 12 0.400000", "REGS 12 0.500000"})
        peer.answer(a);
    for (int i = 7; i < 11; i++) {
        EXPECT_EQ(client_register_wait(&peer.client, &r[i], 5000), SOUND_OK) << i << ": " << r[i].error;
        EXPECT_NEAR(r[i].sound.fileSeconds, 0.1 * (i - 5), 1e-6) << i;
    }
    // An answer nobody waits for is the caller's to receive.
    peer.answer("REGS 11 1.000000");
    char reply[SOUND_MESSAGE_SIZE];
    ASSERT_GT(client_receive(&peer.client, reply, sizeof reply, 5000), 0) << peer.client.error;
    EXPECT_STREQ(reply, "REGS 11 1.000000");
    // The live way converts at the device's rate over the pitch: one pass at 1.0 plays the file's length.
    EXPECT_NEAR(r[1].sound.playSeconds, 2.0, 1e-6);
}

// What plays by the live way's clock: a one-shot stops at its length, a slot nothing refreshes is given up
// by the server after its hold and fade, its sound waiting where it was, and a slot at amplitude 0 is
// paused as in the exact way, refreshed or not.
TEST(ClientLive, PlayingFollowsTheServersOwnClock) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    std::string file = peer.dir.file("shot.wav");
    writeFile(file, "bytes\n");
    SoundClientRegistration shot, loop;
    ASSERT_EQ(client_register_start(&peer.client, &shot, 0, file.c_str(), 0, 1.0f), SOUND_OK);
    ASSERT_EQ(client_register_start(&peer.client, &loop, 1, file.c_str(), 1, 1.0f), SOUND_OK);
    peer.answer("REGS 0 0.300000");
    peer.answer("REGS 1 5.000000");
    ASSERT_EQ(client_register_wait(&peer.client, &shot, 5000), SOUND_OK) << shot.error;
    ASSERT_EQ(client_register_wait(&peer.client, &loop, 5000), SOUND_OK) << loop.error;
    ASSERT_EQ(client_set_amplitude(&peer.client, 0, 0.98f, 0.5f), 0);
    ASSERT_EQ(client_set_amplitude(&peer.client, 1, 0.3f, 0.5f), 0);
    ASSERT_EQ(client_switch(&peer.client, 0, 1), 0);
    ASSERT_EQ(client_switch(&peer.client, 1, 1), 0);
    long long on = nowMs();
    sleepMs(600);
    SoundClientPlaying p;
    ASSERT_EQ(client_playing(&peer.client, 0, &p), 0);
    EXPECT_TRUE(p.on && p.ended && !p.streamed);
    EXPECT_NEAR(p.playedSeconds, 0.3, 1e-6) << "a one-shot played past its length";
    EXPECT_EQ(p.remainingSeconds, 0.0);
    ASSERT_EQ(client_playing(&peer.client, 1, &p), 0);
    EXPECT_TRUE(p.on && p.streamed && !p.ended);
    // Nothing sent for slot 1 since it was switched on: the server gives it up after the hold and the fade.
    while (nowMs() - on < SOUND_LIVE_HOLD_MS + SOUND_LIVE_ABANDON_FADE_MS + 300)
        sleepMs(20);
    ASSERT_EQ(client_playing(&peer.client, 1, &p), 0);
    EXPECT_FALSE(p.streamed);
    double heldSeconds = (SOUND_LIVE_HOLD_MS + SOUND_LIVE_ABANDON_FADE_MS) / 1000.0;
    EXPECT_NEAR(p.playedSeconds, heldSeconds, 0.005);
    // Amplitude 0 is silence: the slot stays on and its sound waits, also while it is refreshed.
    for (float silence : {0.0f, 0.0000001f}) {
        ASSERT_EQ(client_set_amplitude(&peer.client, 1, silence, 0.5f), 0);
        sleepMs(100);
        ASSERT_EQ(client_playing(&peer.client, 1, &p), 0);
        EXPECT_TRUE(p.on && !p.streamed) << silence;
        EXPECT_NEAR(p.playedSeconds, heldSeconds, 0.005) << silence;
    }
    // Its next level above 0 brings it back, from where it waited.
    ASSERT_EQ(client_set_amplitude(&peer.client, 1, 0.5f, 0.5f), 0);
    sleepMs(100);
    ASSERT_EQ(client_playing(&peer.client, 1, &p), 0);
    EXPECT_TRUE(p.streamed);
    EXPECT_GT(p.playedSeconds, heldSeconds + 0.05);
}

// The live way's levels at the precision sent: wanted gains are reached exactly within the law's range,
// silence (amplitude 0, as in the exact way) below half its quietest gain, and the scene's levels are
// played as the model asks, a node the listener is outside of as silence.
TEST(ClientLive, LevelsAreReachedAtFullPrecision) {
    LivePeer peer;
    ASSERT_TRUE(peer.open()) << peer.client.error;
    struct Case {
        double left, right;
        double playedLeft, playedRight;
    };
    const Case cases[] = {
        {1.0, 1.0, 1.0, 1.0},   {0.3, 1.7, 0.3, 1.7},
        {0.0, 2.0, 0.0, 2.0},   {0.123, 0.456, 0.123, 0.456},
        {0.0, 0.0, 0.0, 0.0},   {0.01, 0.01, 0.02, 0.02},
        {3.0, 3.0, 2.0, 2.0},   {0.009, 0.009, 0.0, 0.0},
        {0.0, 0.03, 0.0, 0.04}, {0.0201, 0.0201, 0.0201, 0.0201},
    };
    for (const Case& c : cases) {
        SoundClientChannels out;
        ASSERT_EQ(client_level_for_channels(&peer.client, c.left, c.right, &out), 0);
        // As the server reads the "%f" text back.
        char text[64];
        snprintf(text, sizeof text, "%f %f", static_cast<double>(out.amplitude),
                 static_cast<double>(out.balance));
        float a, b;
        ASSERT_EQ(sscanf(text, "%f %f", &a, &b), 2);
        double l, r;
        client_live_channel_gains(a, b, &l, &r);
        EXPECT_NEAR(l, c.playedLeft, 2e-4 * (1 + c.playedLeft)) << c.left << " " << c.right;
        EXPECT_NEAR(r, c.playedRight, 2e-4 * (1 + c.playedRight)) << c.left << " " << c.right;
        EXPECT_NEAR(out.left, l, 1e-5);
        EXPECT_NEAR(out.right, r, 1e-5);
        // Silence is amplitude 0, which the server plays at gain 0; anything heard is above 0.
        EXPECT_EQ(a > 0.0f, c.playedLeft + c.playedRight > 0.0) << c.left << " " << c.right;
    }
    // The law as the server plays it: 0 and below silent, NaN too, just above 0 the quietest, 0.98 unity.
    struct Law {
        float amplitude;
        double gain;
    } laws[] = {{0.0f, 0.0},   {-0.5f, 0.0}, {NAN, 0.0},  {1e-7f, 0.0},
                {1e-6f, 0.02}, {0.5f, 0.04}, {0.98f, 1.0}};
    for (const Law& law : laws) {
        double l, r;
        client_live_channel_gains(law.amplitude, 0.5f, &l, &r);
        EXPECT_NEAR(l, law.gain, 1e-6) << law.amplitude;
        EXPECT_NEAR(r, law.gain, 1e-6) << law.amplitude;
    }
    SoundClientGain quiet;
    ASSERT_EQ(client_amplitude_for_gain(&peer.client, 0.0, &quiet), 0);
    EXPECT_EQ(quiet.amplitude, 0.0f);
    EXPECT_EQ(quiet.gain, 0.0);
    EXPECT_EQ(quiet.db, -HUGE_VAL);
    // A source a little to the right between its ellipsoids: the model's gains are what is played.
    SoundClientSoundNode node;
    SoundClientListener listener;
    client_sound_node_init(&node);
    client_listener_init(&listener);
    node.location[0] = 1.5f;
    node.location[2] = -3.0f;
    SoundClientSceneLevel level;
    ASSERT_EQ(client_scene_level(&peer.client, &node, &listener, &level), 0);
    EXPECT_EQ(level.inside, 1);
    EXPECT_NEAR(level.left, level.wantedLeft, 1e-5);
    EXPECT_NEAR(level.right, level.wantedRight, 1e-5);
    // Beyond the outer ellipsoid: amplitude 0, played as silence.
    SoundClientSoundNode far = node;
    far.location[2] = -30.0f;
    SoundClientSceneLevel outside;
    ASSERT_EQ(client_scene_level(&peer.client, &far, &listener, &outside), 0);
    EXPECT_EQ(outside.inside, 0);
    EXPECT_EQ(outside.amplitude, 0.0f);
    EXPECT_EQ(outside.left, 0.0);
    EXPECT_EQ(outside.right, 0.0);
    // The exact way's steps for the same node, from a client that is not live.
    SoundClientSceneLevel stepped;
    ASSERT_EQ(client_scene_level(nullptr, &node, &listener, &stepped), 0);
    EXPECT_GT(std::abs(stepped.left - stepped.wantedLeft) + std::abs(stepped.right - stepped.wantedRight),
              1e-3);
}

// A render thread's calls never wait on a conversion in the live way: while a slot's converter waits for a
// writer that never comes, every frame levels that slot and nine others, switches it, asks what plays and
// polls the registration, each with a send deadline far below the conversion's stall; the server keeps
// taking commands, so none of them fails, and the registration stays under way throughout.
TEST(ClientLiveServer, NothingARenderThreadCallsWaitsOnAConversion) {
    ClientServerRun run;
    run.exact = 0;
    ASSERT_TRUE(run.open()) << run.client.error;
    ASSERT_EQ(run.client.live, 1) << "the server did not say it plays the live way";
    std::string fifo = run.dir.file("never written.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SoundClientRegistration loading;
    ASSERT_EQ(client_register_start(&run.client, &loading, 5, fifo.c_str(), 0, 1.0f), SOUND_OK)
        << run.client.error;
    run.client.sendTimeoutMs = 200;
    SoundClientPace pace;
    ASSERT_EQ(client_pace_begin_rate(&pace, 60.0), SOUND_OK);
    const int frames = 90;
    for (int frame = 0; frame < frames; frame++) {
        float level = 0.5f + 0.004f * static_cast<float>(frame);
        for (int slot = 0; slot < 10; slot++) {
            ASSERT_EQ(client_set_amplitude(&run.client, slot, level, 0.5f), SOUND_OK)
                << "frame " << frame << ", slot " << slot << ": " << run.client.error;
        }
        if (frame % 30 == 10) {
            ASSERT_EQ(client_switch(&run.client, 5, frame % 60 == 10), SOUND_OK) << run.client.error;
        }
        SoundClientPlaying playing;
        ASSERT_EQ(client_playing(&run.client, 5, &playing), SOUND_OK);
        ASSERT_EQ(client_register_poll(&run.client, &loading), SOUND_PENDING) << loading.error;
        client_pace_wait(&run.client, &pace);
    }
    client_register_abandon(&run.client, &loading);
    EXPECT_EQ(client_quit(&run.client, 20000), 0) << run.client.error;
}

}  // namespace
