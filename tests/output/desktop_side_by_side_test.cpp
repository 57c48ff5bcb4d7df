// Two browsers at once: two clients of the library in one program, each starting its own server (live and
// live, live and exact), registering sounds of the same names from different folders into the same slots
// and playing a tone of its own, on the device stand-in (a capture for each server) and through one
// private pulseaudio null sink. Each tone is heard whole at its level, each server answers and plays only
// its own client's on its own queue pair, neither holds a file of the other's nor converts into the other's
// folder, and both end on "QUIT" at once, leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "desktop_live.h"
#include "desktop_sound.h"
#include "dsp_standin_env.h"
#include "sound_client.h"
#include "test_clock.h"
#include "test_support.h"
#include "tone_hold.h"
#include "tone_measure.h"

namespace {

enum class Heard { standin, pulseaudio };

struct PairCase {
    const char* name;
    bool secondExact;  // the second client asks for the exact way, the first always for the live way
    Heard heard;
};
void PrintTo(const PairCase& c, std::ostream* os) {
    *os << c.name;
}
const PairCase kPairs[] = {
    {"LiveAndLiveOnTheStandin", false, Heard::standin},
    {"LiveAndExactOnTheStandin", true, Heard::standin},
    {"LiveAndLiveThroughPulseAudio", false, Heard::pulseaudio},
    {"LiveAndExactThroughPulseAudio", true, Heard::pulseaudio},
};

// The slots both clients register, the same numbers on either side.
constexpr int kToneSlot = 0, kOtherSlot = 3;
constexpr double kPeak = 0.3;

// A file a server holds open: where it was opened (as /proc tells it) and what it is.
struct HeldFile {
    std::string path;  // without " (deleted)"
    bool deleted;
    dev_t dev;
    ino_t ino;
};

// One browser: its folder of sounds (each side's with the same names), its client and server, and what
// the test saw of it.
struct Side {
    const char* name;
    bool exact;
    double hz, loopSeconds;        // "tone.wav": a loop of whole cycles, played
    double otherHz, otherSeconds;  // "other.wav": registered, never switched on
    float amplitude, balance;
    TempDir folder;
    std::string tone = folder.file("tone.wav"), other = folder.file("other.wav");
    BrowserClient browser;
    std::string capturePath = browser.dir.file("capture.wav");
    std::string logPath = browser.dir.file("dsp.log");
    long long onMs = 0, offMs = 0;
    std::vector<HeldFile> held;
    std::vector<pid_t> children;
    std::string ownDir;  // this server's own folder for converted files, "" when it made none
    int commandQueue = -1, replyQueue = -1;
    int exitCode = -1;

    Side(const char* n, bool e, double toneHz, double toneSeconds, double neverHz, double neverSeconds,
         float amp, float bal)
        : name(n),
          exact(e),
          hz(toneHz),
          loopSeconds(toneSeconds),
          otherHz(neverHz),
          otherSeconds(neverSeconds),
          amplitude(amp),
          balance(bal) {}
    SoundClient* client() {
        return &browser.client;
    }
    // The gains this server plays the tone's level at, left and right.
    void gains(double* left, double* right) const {
        if (exact)
            client_channel_gains(amplitude, balance, left, right);
        else
            client_live_channel_gains(amplitude, balance, left, right);
    }
};

bool startSide(Side& side, const std::vector<std::string>& env) {
    std::vector<const char*> envp;
    for (const auto& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, envp.data(), side.browser.outputPath.c_str(),
                           side.exact ? 1 : 0};
    SoundClient* c = side.client();
    if (client_create_queues(c, 0) != 0 || client_start_server(c, &start) != 0 ||
        client_wait_ready(c, 60000) != 0)
        return false;
    side.commandQueue = c->commandQueue;
    side.replyQueue = c->replyQueue;
    if (c->live != (side.exact ? 0 : 1)) {
        snprintf(c->error, sizeof c->error, "the server plays the %s way", c->live ? "live" : "exact");
        return false;
    }
    return true;
}

// The sound files the server holds open now: those at /tmp/sound*, where both ways convert into.
std::vector<HeldFile> heldSoundFiles(pid_t pid) {
    std::vector<HeldFile> files;
    for (const OpenFile& file : openFiles(pid)) {
        struct stat st;
        std::string path = file.target;
        if (path.rfind("/tmp/sound", 0) != 0 || stat(file.fd.c_str(), &st) != 0)
            continue;
        const std::string gone = " (deleted)";
        bool deleted =
            path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0;
        if (deleted)
            path.resize(path.size() - gone.size());
        files.push_back({path, deleted, st.st_dev, st.st_ino});
    }
    return files;
}

// The server's children now (its converters), from every thread's list.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return children;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string list = readFile(tasks + "/" + entry->d_name + "/children");
        for (size_t at = 0; at < list.size();) {
            char* end = nullptr;
            long child = strtol(list.c_str() + at, &end, 10);
            if (end == list.c_str() + at)
                break;
            children.push_back(static_cast<pid_t>(child));
            at = static_cast<size_t>(end - list.c_str());
        }
    }
    closedir(dir);
    return children;
}

// A file of the exact way's fixed paths, "/tmp/soundN.wav".
bool isFixedPath(const std::string& path) {
    if (path.rfind("/tmp/sound", 0) != 0 || path.size() < 15 || path.compare(path.size() - 4, 4, ".wav") != 0)
        return false;
    std::string number = path.substr(10, path.size() - 14);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

// "/tmp/sound-UID-XXXXXX" of a path in such a folder, "" for any other path.
std::string ownDirOf(const std::string& path) {
    std::string prefix = "/tmp/sound-" + std::to_string(geteuid()) + "-";
    if (path.rfind(prefix, 0) != 0)
        return "";
    size_t slash = path.find('/', prefix.size());
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The server's lines that say something went wrong. Not: the lines that say how it plays (the live way's
// device, the emulation it plays through); the live way giving up its priority on a machine that keeps it
// from its rendering (it says so and plays on); and the exact way's conversion sent into this user's own
// folder where the fixed path is another user's, or held by another server of this user's past the wait
// (a program beside this test, another browser).
std::string complaints(const std::string& out) {
    const char* const known[] = {
        "SoundServer: live output at ",
        "SoundServer: /dev/dsp is played through the OSS emulation libpulsedsp.so",
        "SoundServer: the live rendering took ",
        " is held by another program that does not let it go; this conversion goes into ",
        " belongs to another user and is left alone; this user's converted files go into ",
    };
    std::string said;
    size_t from = 0;
    while (from < out.size()) {
        size_t end = out.find('\n', from);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(from, end - from);
        bool fine = false;
        for (const char* k : known)
            fine = fine || line.find(k) != std::string::npos;
        if (!fine)
            said += line + "\n";
        from = end + 1;
    }
    return said;
}

size_t messagesIn(int queue) {
    msqid_ds ds;
    return msgctl(queue, IPC_STAT, &ds) == 0 ? ds.msg_qnum : static_cast<size_t>(-1);
}

bool queueGone(int queue) {
    msqid_ds ds;
    return msgctl(queue, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM);
}

// The levels of a tone at hz in consecutive windows of [from, to) of one channel.
std::vector<double> levelsOf(const std::vector<double>& x, size_t from, size_t to, double hz, int rate,
                             size_t window) {
    std::vector<double> levels;
    for (size_t at = from; at + window <= to && at + window <= x.size(); at += window)
        levels.push_back(toneLevel(x, at, at + window, hz, rate));
    return levels;
}

// Where a tone sounds in windows: the first and last window above half its expected level; first > last
// when it never does.
struct ToneWindows {
    size_t first = 1, last = 0;
};
ToneWindows soundingWindows(const std::vector<double>& levels, double expected) {
    ToneWindows w;
    for (size_t i = 0; i < levels.size(); i++) {
        if (levels[i] > expected / 2) {
            if (w.first > w.last)
                w.first = i;
            w.last = i;
        }
    }
    return w;
}

// What the path lost of the harness's own sound during the run, which a tone may lose as well: through the
// sink, the reference stream's windows below half its level; on the stand-in, the time the device stood empty
// (the server late; the capture holds only what was written).
struct PathLoss {
    std::vector<bool> lost;  // per window: the reference lost some of it there, or a window either side
    std::vector<bool> at;    // per window: the reference lost some of it there
    size_t longestRun = 0;   // windows: the reference's longest run of lost windows
    size_t lostWindows = 0, windows = 0;
    double median = 0;  // the reference's level
    std::vector<DspUnderrun> underruns;
};

void expectToneWhole(const Side& side, const std::vector<double>& levels, double expected, size_t window,
                     int rate, const PathLoss& path, size_t start, const char* channel);

class SideBySide : public ::testing::TestWithParam<PairCase> {
   protected:
    // The two browsers of one run: made anew for each run of the case.
    struct Pair {
        Side a{"A (live)", false, 700, 1.0, 300, 12.0, 0.98f, 0.5f};
        Side b;
        explicit Pair(bool secondExact) : b("B", secondExact, 1150, 0.8, 450, 14.0, 0.97f, 0.7f) {}
    };
    std::unique_ptr<Pair> pair;
    PulseDaemon daemon;
    std::vector<std::string> desktopEnv;

    void SetUp() override {
        unsetenv("PULSE_SERVER");
        unsetenv("LD_PRELOAD");
        unsetenv("ZUVELON_SOUND_OUTPUT");
        unsetenv("ZUVELON_SOUND_EMULATION");
        if (GetParam().heard == Heard::pulseaudio) {
            std::string why = liveOutputUnavailable(LiveOutput::pulseaudio);
            if (!why.empty())
                GTEST_SKIP() << why;
            if (!liveDesktopStart(LiveOutput::pulseaudio, daemon, &desktopEnv, &why))
                GTEST_SKIP() << "no desktop sound server can run here: " << why;
        }
    }

    // Two browsers with their folders of sounds.
    void makePair() {
        pair = std::make_unique<Pair>(GetParam().secondExact);
        for (Side* side : {&pair->a, &pair->b}) {
            ASSERT_TRUE(writeTone(side->tone, kLiveSinkRate, side->hz, side->loopSeconds, kPeak));
            ASSERT_TRUE(writeTone(side->other, kLiveSinkRate, side->otherHz, side->otherSeconds, kPeak));
        }
    }

    std::vector<std::string> envFor(const Side& side) const {
        if (GetParam().heard == Heard::standin)
            return dspStandinEnv(side.capturePath, side.logPath);
        return withSanitizer(desktopEnv);
    }

    // Both clients register their "other.wav" and "tone.wav" into the same slots at the same moment, each
    // from a thread of its own, as two browsers loading their scenes.
    void registerBoth() {
        Side& a = pair->a;
        Side& b = pair->b;
        auto load = [](Side* side, int* failed, std::string* why) {
            struct {
                int slot;
                const std::string& file;
                int loop;
                double seconds;
            } loads[] = {{kOtherSlot, side->other, 0, side->otherSeconds},
                         {kToneSlot, side->tone, 1, side->loopSeconds}};
            for (const auto& l : loads) {
                SoundClientSound sound{};
                int result =
                    client_register(side->client(), l.slot, l.file.c_str(), l.loop, 1.0f, 60000, &sound);
                // The answer carries this side's own duration: the other server's would be another.
                if (result != SOUND_OK || std::abs(sound.fileSeconds - l.seconds) > 0.001) {
                    (*failed)++;
                    *why += std::string(side->name) + ": slot " + std::to_string(l.slot) + " gave " +
                            std::to_string(result) + " with " + std::to_string(sound.fileSeconds) + " s (" +
                            side->client()->error + ")\n";
                }
            }
        };
        int failed = 0;
        std::string whyA, whyB;
        std::thread first(load, &a, &failed, &whyA);
        int failedB = 0;
        std::thread second(load, &b, &failedB, &whyB);
        first.join();
        second.join();
        ASSERT_EQ(failed + failedB, 0) << whyA << whyB;
    }

    // A plays from 0 s to 2.6 s, B from 0.6 s to 3.4 s; meanwhile each live client registers its
    // "other.wav" into the same slot anew (a live server converts while both play).
    void playBoth() {
        Side& a = pair->a;
        Side& b = pair->b;
        for (Side* side : {&a, &b})
            ASSERT_EQ(client_clock_start(side->client(), 0), SOUND_OK) << side->client()->error;
        auto on = [](Side& side) {
            ASSERT_EQ(client_set_amplitude(side.client(), kToneSlot, side.amplitude, side.balance), SOUND_OK);
            ASSERT_EQ(client_switch(side.client(), kToneSlot, 1), SOUND_OK);
            side.onMs = nowMs();
        };
        auto off = [](Side& side) {
            ASSERT_EQ(client_switch(side.client(), kToneSlot, 0), SOUND_OK);
            side.offMs = nowMs();
        };
        long long start = nowMs();
        auto until = [start](int ms) {
            long long left = start + ms - nowMs();
            if (left > 0)
                sleepMs(static_cast<int>(left));
        };
        on(a);
        until(600);
        on(b);
        until(1200);
        for (Side* side : {&a, &b}) {
            if (side->exact)
                continue;
            SoundClientSound sound{};
            ASSERT_EQ(
                client_register(side->client(), kOtherSlot, side->other.c_str(), 0, 1.0f, 60000, &sound),
                SOUND_OK)
                << side->name << ": " << side->client()->error;
            EXPECT_NEAR(sound.fileSeconds, side->otherSeconds, 0.001) << side->name;
        }
        until(2600);
        off(a);
        until(3400);
        off(b);
        sleepMs(300);
        for (Side* side : {&a, &b})
            client_clock_stop(side->client());
    }

    // What each server holds and runs just before the "QUIT", and that no answer went astray.
    void lookAtBoth() {
        Side& a = pair->a;
        Side& b = pair->b;
        for (Side* side : {&a, &b}) {
            SCOPED_TRACE(side->name);
            pid_t pid = side->client()->serverPid;
            side->held = heldSoundFiles(pid);
            side->children = childrenOf(pid);
            // Every answer was taken by its own client, and nothing more came.
            EXPECT_EQ(messagesIn(side->replyQueue), 0u) << "an answer nobody asked for";
            for (const HeldFile& f : side->held) {
                std::string own = ownDirOf(f.path);
                if (!own.empty()) {
                    EXPECT_TRUE(side->ownDir.empty() || side->ownDir == own)
                        << "files in two folders of its own: " << side->ownDir << ", " << own;
                    side->ownDir = own;
                } else {
                    EXPECT_TRUE(side->exact && isFixedPath(f.path)) << "a file at " << f.path;
                }
                // The live way's files are removed once answered. (The exact way's stay where they are, until
                // any other server of this user's, another browser's, converts into the same slot.)
                if (!side->exact) {
                    EXPECT_TRUE(f.deleted) << f.path;
                }
            }
            // At least the tone and the other sound, each in its slot.
            EXPECT_GE(side->held.size(), 2u);
            if (!side->exact) {
                EXPECT_FALSE(side->ownDir.empty()) << "the live way converts into a folder of its own";
                struct stat st;
                ASSERT_EQ(lstat(side->ownDir.c_str(), &st), 0) << side->ownDir;
                EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == geteuid());
            }
        }
        // Two queue pairs apart: K, K + 1 of one are neither of the other's.
        EXPECT_GE(std::abs(static_cast<long long>(a.client()->key) - b.client()->key), 2);
        // Neither holds a file of the other's, nor one in the other's folder.
        for (const HeldFile& fa : a.held) {
            for (const HeldFile& fb : b.held) {
                EXPECT_FALSE(fa.dev == fb.dev && fa.ino == fb.ino)
                    << "both servers hold one file: " << fa.path << " and " << fb.path;
                EXPECT_NE(fa.path, fb.path);
            }
        }
        if (!a.ownDir.empty() || !b.ownDir.empty()) {
            EXPECT_NE(a.ownDir, b.ownDir) << "the two servers share a folder of their own";
        }
    }

    // Both "QUIT" at the same moment; each ends by itself with 0.
    void quitBoth() {
        Side& a = pair->a;
        Side& b = pair->b;
        std::thread first([&a] { a.exitCode = a.browser.quit(); });
        b.exitCode = b.browser.quit();
        first.join();
        for (Side* side : {&a, &b}) {
            SCOPED_TRACE(side->name);
            EXPECT_EQ(side->exitCode, 0) << readFile(side->browser.outputPath);
        }
    }

    // Nothing left behind: no converter of either, no folder of its own, no queue. The exact way's files at
    // the fixed paths stay, as they always have; which server of this user's wrote them last is not this
    // test's to know (the live server holds none, as seen above).
    void expectNothingLeft() {
        Side& a = pair->a;
        Side& b = pair->b;
        for (Side* side : {&a, &b}) {
            SCOPED_TRACE(side->name);
            for (pid_t child : side->children) {
                std::string cmdline = readFile("/proc/" + std::to_string(child) + "/cmdline");
                EXPECT_EQ(cmdline, "") << "a child of the server runs on: " << child;
            }
            if (!side->ownDir.empty()) {
                struct stat st;
                EXPECT_NE(lstat(side->ownDir.c_str(), &st), 0) << side->ownDir << " is left behind";
            }
            // The library's close removes the queues (and its own files); the server has ended already.
            client_close(side->client());
            EXPECT_TRUE(queueGone(side->commandQueue) && queueGone(side->replyQueue)) << "a queue is left";
        }
    }

    // Each server's capture: its own tone whole at its level, nothing of the other's.
    void expectEachCaptureItsOwn() {
        Side& a = pair->a;
        Side& b = pair->b;
        for (Side* side : {&a, &b}) {
            SCOPED_TRACE(side->name);
            Side* other = side == &a ? &b : &a;
            DspCapture capture = readDspCapture(side->capturePath);
            ASSERT_TRUE(capture.valid);
            EXPECT_EQ(capture.rate, side->exact ? 22050 : kLiveSinkRate);
            Stereo heard = stereoOf(capture);
            size_t window = static_cast<size_t>(capture.rate / 50);
            double gains[2];
            side->gains(&gains[0], &gains[1]);
            PathLoss loss;
            loss.underruns = dspStandinUnderruns(side->logPath);
            for (int channel = 0; channel < 2; channel++) {
                const std::vector<double>& x = channel == 0 ? heard.left : heard.right;
                std::vector<double> own = levelsOf(x, 0, x.size(), side->hz, capture.rate, window);
                expectToneWhole(*side, own, kPeak * gains[channel], window, capture.rate, loss, 0,
                                channel == 0 ? "left" : "right");
                ToneWindows w = soundingWindows(own, kPeak * gains[channel]);
                // Nothing of the other's, nor of the sound never switched on (away from where the tone
                // starts and stops, which spreads a little over every frequency).
                for (double hz : {other->hz, other->otherHz, side->otherHz}) {
                    std::vector<double> foreign = levelsOf(x, 0, x.size(), hz, capture.rate, window);
                    for (size_t i = 0; i < foreign.size(); i++) {
                        bool edge =
                            (i + 1 >= w.first && i <= w.first + 1) || (i + 1 >= w.last && i <= w.last + 1);
                        if (!edge && foreign[i] >= 0.005) {
                            ADD_FAILURE() << hz << " Hz at " << foreign[i] << " in the capture at "
                                          << double(i * window) / capture.rate << " s";
                            break;
                        }
                    }
                }
                // Written whole by its server: no frame missing between its first and last window.
                if (w.first < w.last) {
                    EXPECT_LE(longestQuiet(heard, (w.first + 1) * window, w.last * window, 0.01), window / 40)
                        << "a gap in the capture";
                }
            }
        }
    }

    // What the daemon lost of the reference stream (below half its level) from the end of the check tone to
    // the end of the tones; from: the frame where the tones are looked for. False when the recording holds no
    // check tone.
    bool pathLossOf(const Stereo& heard, PathLoss* loss, size_t* from) {
        const int rate = heard.rate;
        const size_t window = static_cast<size_t>(rate / 50);
        ToneWindows checkAt =
            soundingWindows(levelsOf(heard.left, 0, heard.left.size(), kCheckHz, rate, window), 0.5);
        if (checkAt.first > checkAt.last)
            return false;
        *from = (checkAt.last + 5) * window;
        size_t to = *from, begin = heard.left.size() / window;
        for (Side* side : {&pair->a, &pair->b}) {
            double gains[2];
            side->gains(&gains[0], &gains[1]);
            ToneWindows w = soundingWindows(
                levelsOf(heard.left, *from, heard.left.size(), side->hz, rate, window), kPeak * gains[0]);
            if (w.first > w.last)
                continue;
            to = std::max(to, *from + (w.last + 2) * window);
            begin = std::min(begin, w.first > 5 ? w.first - 5 : 0);
        }
        std::vector<double> path =
            levelsOf(heard.left, *from, std::min(to, heard.left.size()), kReferenceHz, rate, window);
        // From a little before the first tone: the reference starts after the check tone, when pacat gets to
        // it.
        begin = std::min(begin, path.size());
        loss->median = medianOf(std::vector<double>(path.begin() + static_cast<long>(begin), path.end()));
        loss->windows = path.size() - begin;
        loss->lost.assign(path.size(), false);
        loss->at.assign(path.size(), false);
        size_t run = 0;
        for (size_t i = begin; i < path.size(); i++) {
            run = path[i] < loss->median / 2 ? run + 1 : 0;
            loss->longestRun = std::max(loss->longestRun, run);
            if (run == 0)
                continue;
            loss->lostWindows++;
            loss->at[i] = true;
            // Within a window either side: the streams' queues differ.
            for (size_t j = i > 0 ? i - 1 : 0; j <= std::min(i + 1, path.size() - 1); j++)
                loss->lost[j] = true;
        }
        return true;
    }

    // The one sink's recording: both tones whole at their levels, each with its own client's switches, but
    // where the daemon lost the harness's own reference stream as well.
    void expectHeardThroughTheSink(const Stereo& heard, const PathLoss& loss, size_t from) {
        Side& a = pair->a;
        Side& b = pair->b;
        const int rate = heard.rate;
        const size_t window = static_cast<size_t>(rate / 50);
        EXPECT_GT(loss.median, kReferencePeak * 0.8) << "the reference stream was not heard through the run";
        printf("the reference stream lost some in %zu windows of 20 ms out of %zu, at most %zu in a row\n",
               loss.lostWindows, loss.windows, loss.longestRun);
        ToneWindows heardA, heardB;
        for (Side* side : {&a, &b}) {
            double gains[2];
            side->gains(&gains[0], &gains[1]);
            for (int channel = 0; channel < 2; channel++) {
                const std::vector<double>& x = channel == 0 ? heard.left : heard.right;
                std::vector<double> own = levelsOf(x, from, x.size(), side->hz, rate, window);
                expectToneWhole(*side, own, kPeak * gains[channel], window, rate, loss, from,
                                channel == 0 ? "left" : "right");
                if (channel == 0)
                    (side == &a ? heardA : heardB) = soundingWindows(own, kPeak * gains[0]);
                // Neither server played the sound it registered and never switched on: a click spreads
                // over every frequency, a sound played would be at a good part of its 0.3.
                std::vector<double> never = levelsOf(x, from, x.size(), side->otherHz, rate, window);
                double loudest = never.empty() ? 0 : *std::max_element(never.begin(), never.end());
                EXPECT_LT(loudest, 0.06) << side->name << ": " << side->otherHz << " Hz";
            }
        }
        // Each tone began and ended with its own client's switches: A's both times first.
        EXPECT_LT(heardA.first, heardB.first);
        EXPECT_LT(heardA.last, heardB.last);
    }
};

// Judges one side's tone in a channel's levels (windows of window frames at rate): heard from its switch
// on to its switch off, in one piece, at its level; start: the frame of the first window. A window below
// half its level is excused where the reference stream lost some of its own there too; beyond that it may
// lose no more windows than the reference lost in the run (from a little before the first tone to the end of
// the last), none for longer than the reference's longest loss: the daemon and a busy machine starve a
// stream now and then, whoever plays it, and the reference measures how often on this machine in this run. On
// the stand-in it may be short by as long as its device stood empty.
void expectToneWhole(const Side& side, const std::vector<double>& levels, double expected, size_t window,
                     int rate, const PathLoss& path, size_t start, const char* channel) {
    SCOPED_TRACE(std::string(side.name) + ", " + channel);
    ToneWindows w = soundingWindows(levels, expected);
    ASSERT_LE(w.first, w.last) << "the tone was never heard";
    std::vector<double> inside(levels.begin() + static_cast<long>(w.first) + 1,
                               levels.begin() + static_cast<long>(w.last));
    ASSERT_GT(inside.size(), 10u);
    double median = medianOf(inside);
    EXPECT_NEAR(median, expected, expected * 0.1) << "not at its level";
    size_t excused = 0, run = 0, longest = 0;
    std::string dips;
    for (size_t i = w.first + 1; i < w.last; i++) {
        bool dip = levels[i] < median / 2;
        bool shared = i < path.lost.size() && path.lost[i];
        excused += dip && shared;
        run = dip && !shared ? run + 1 : 0;
        longest = std::max(longest, run);
        if (dip && !shared)
            dips += " " + std::to_string(levels[i]) + " at " +
                    std::to_string(double(start + i * window) / rate) + " s;";
    }
    size_t own = static_cast<size_t>(std::count(dips.begin(), dips.end(), ';'));
    EXPECT_LE(own, path.lostWindows)
        << "windows of 20 ms below half its level where the reference lost nothing:" << dips
        << " the reference lost some in " << path.lostWindows;
    EXPECT_LE(longest, path.longestRun)
        << "a run of " << longest << " windows of 20 ms below half its level:" << dips
        << " the reference's longest " << path.longestRun;
    double heard = double((w.last - w.first + 1) * window) / rate;
    double played = (side.offMs - side.onMs) / 1000.0;
    double empty = 0;
    for (const DspUnderrun& u : path.underruns)
        if (static_cast<size_t>(u.frame) > start + w.first * window &&
            static_cast<size_t>(u.frame) <= start + (w.last + 1) * window)
            empty += u.ms / 1000.0;
    // Switched on and off within a few blocks of the command, both ends alike: the device's queue, and the
    // exact way's block of 1024 frames at each end. Not under memcheck, whose pace keeps neither way's feed
    // in real time (the exact way's tone came out short by more than its device stood empty).
    if (!TEST_VALGRIND) {
        EXPECT_LE(heard, played + 0.2) << "heard for " << heard << " s of " << played << " s switched on";
        EXPECT_GE(heard, played - empty - 0.2) << "heard for " << heard << " s of " << played
                                               << " s switched on, the device empty for " << empty << " s";
    }
    printf(
        "%s, %s: heard %.3f s of %.3f s switched on (the device empty for %.3f s), at %.4f (expected %.4f); "
        "windows of 20 ms below half: %zu where the reference lost some too, %zu where it did not (it lost "
        "some in %zu)\n",
        side.name, channel, heard, played, empty, median, expected, excused, own, path.lostWindows);
}

// Through the sink a run in which the daemon broke up the harness's own reference stream (below 80 % of its
// level, or some of it lost in more than a tenth of the windows) is played again, up to kAttempts runs; the
// last is judged against what the path lost. Everything but what was heard is judged in every run.
constexpr int kAttempts = 3;

TEST_P(SideBySide, EachHearsItsOwnToneAndKeepsToItsOwnFiles) {
    bool pulse = GetParam().heard == Heard::pulseaudio;
    for (int attempt = 1; attempt <= kAttempts; attempt++) {
        makePair();
        if (HasFatalFailure())
            return;
        Side& a = pair->a;
        Side& b = pair->b;
        MonitorRecorder recorder(daemon);
        ReferenceTone reference(daemon);
        if (pulse) {
            std::string problem;
            ASSERT_TRUE(recorder.start(&problem)) << problem;
            ASSERT_TRUE(reference.start(30, &problem)) << problem;
        }
        for (Side* side : {&a, &b})
            ASSERT_TRUE(startSide(*side, envFor(*side)))
                << side->name << ": " << side->client()->error << "\n"
                << readFile(side->browser.outputPath);
        registerBoth();
        if (HasFatalFailure())
            return;
        playBoth();
        if (HasFatalFailure())
            return;
        lookAtBoth();
        quitBoth();
        std::string outputs[2] = {readFile(a.browser.outputPath), readFile(b.browser.outputPath)};
        expectNothingLeft();
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(complaints(outputs[i]), "") << (i == 0 ? a.name : b.name) << " said:\n" << outputs[i];
            // For the record: a server that gave its priority up played on at the normal one from then.
            size_t gaveUp = outputs[i].find("SoundServer: the live rendering took ");
            if (gaveUp != std::string::npos)
                printf("%s: %s\n", i == 0 ? a.name : b.name,
                       outputs[i].substr(gaveUp, outputs[i].find('\n', gaveUp) - gaveUp).c_str());
        }
        if (!pulse) {
            expectEachCaptureItsOwn();
            return;
        }
        reference.stop();
        Stereo heard = recorder.stop();
        keepRecording(heard);
        PathLoss loss;
        size_t from = 0;
        ASSERT_TRUE(pathLossOf(heard, &loss, &from)) << "the recorder did not even hold the check tone";
        bool broken = loss.median < kReferencePeak * 0.8 || loss.lostWindows * 10 > loss.windows;
        if (!broken || attempt == kAttempts) {
            expectHeardThroughTheSink(heard, loss, from);
            return;
        }
        printf(
            "run %d: the daemon broke up the reference stream (at %.4f, some lost in %zu windows of %zu); "
            "played again\n",
            attempt, loss.median, loss.lostWindows, loss.windows);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, SideBySide, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairCase>& info) { return info.param.name; });

}  // namespace
