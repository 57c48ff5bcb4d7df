// A second user on a machine where root's converted files hold the fixed paths: the user's client and server
// (both under another uid, through setpriv) convert into the user's own directory, say so once, and the
// user's sound is heard; root's files stay as they were and are never read. Slots 123 and 124 are this
// test's; it plants root's files there and so holds the lock on the shared files. Other root servers on the
// machine (other browsers, other test runs) may want those paths too: the test takes them as a server does
// and holds them locked, so that such a server converts elsewhere instead of replacing root's files
// meanwhile.
#include <gtest/gtest.h>

#include <cmath>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "launched_server.h"
#include "program_runner.h"
#include "test_clock.h"
#include "tone_measure.h"
#include "wav_writer.h"

namespace {

constexpr unsigned kUser = kSecondUser;

// The client's standard input: a FIFO in the user's folder that the test writes commands into.
struct ClientInput {
    std::string path;
    int fd = -1;
    ~ClientInput() {
        if (fd >= 0)
            close(fd);
    }
    // Opens the FIFO once the client has opened it for reading; false at the deadline.
    bool open(int timeoutMs) {
        for (long long deadline = nowMs() + timeoutMs; fd < 0; sleepMs(10)) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0 && (errno != ENXIO || nowMs() >= deadline))
                return false;
        }
        return fcntl(fd, F_SETFL, 0) == 0;
    }
    bool say(const std::string& line) {
        std::string text = line + "\n";
        return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void end() {
        close(fd);
        fd = -1;
    }
};

// Waits until the client has printed text; false at the deadline or when it ended without.
bool clientPrinted(BackgroundProgram& client, const std::string& text, int timeoutMs) {
    for (long long deadline = nowMs() + timeoutMs; client.output().find(text) == std::string::npos;
         sleepMs(10)) {
        if (nowMs() >= deadline || !client.running())
            return client.output().find(text) != std::string::npos;
    }
    return true;
}

// Root's file at path with contents, held locked until the descriptor returned (-1 on failure) is closed. A
// file already there may be another server's conversion in progress: it is removed once its lock is free, as
// a server removes it, or after 10 s.
int plantHeld(const std::string& path, const std::string& contents) {
    for (long long deadline = nowMs() + 10000;;) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool held = flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, 0644) == 0 &&
                        write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
            if (held)
                return fd;
            close(fd);
            return -1;
        }
        if (errno != EEXIST)
            return -1;
        int other = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        while (other >= 0 && flock(other, LOCK_EX | LOCK_NB) != 0 && nowMs() < deadline)
            sleepMs(20);
        unlink(path.c_str());
        if (other >= 0)
            close(other);
    }
}

// True when a read on this file system moves a file's access time that lies two days back.
bool readsAreSeenInAccessTimes(const std::string& path) {
    writeFile(path, "probe");
    timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return false;
    readFile(path);
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_atime > times[0].tv_sec;
}

TEST(SecondUser, IsHeardWhileRootsFilesHoldTheFixedPaths) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a client as a second user here";
    // Through the shell, as the client is started below: setpriv's own exec of the client still succeeds in a
    // build tree that the second user cannot enter.
    ProgramResult probe =
        runProgram(asSecondUser({"/bin/sh", "-c", "exec \"$0\" --help", SOUND_CLIENT_PATH}));
    if (probe.status == -1 || !WIFEXITED(probe.status) || WEXITSTATUS(probe.status) != 0)
        GTEST_SKIP() << "the second user cannot run the client from this build: " << probe.output;

    TempDir work;
    ASSERT_EQ(chmod(work.path.c_str(), 0755), 0);
    std::string home = work.file("user"), tone = work.file("user-tone.wav");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(writeWav16Stereo(tone, wavSineStereo(1.5, 1200)));
    ASSERT_EQ(chmod(tone.c_str(), 0644), 0);

    // Root's converted files, readable by everyone, with access times two days back.
    bool atimes = readsAreSeenInAccessTimes(work.file("probe"));
    const std::string rootsFiles[] = {"/tmp/sound123.wav", "/tmp/sound124.wav"};
    std::string rootsSound = wav16Stereo(wavSineStereo(0.5, 440));
    struct stat before[2];
    int held[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        held[i] = plantHeld(rootsFiles[i], rootsSound);
        ASSERT_GE(held[i], 0) << rootsFiles[i] << ": " << strerror(errno);
        timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, rootsFiles[i].c_str(), times, 0), 0);
        ASSERT_EQ(stat(rootsFiles[i].c_str(), &before[i]), 0);
    }
    struct stat st;

    std::string capture = home + "/capture.wav";
    ClientInput input{home + "/commands"};
    ASSERT_EQ(mkfifo(input.path.c_str(), 0600), 0);
    ASSERT_EQ(chown(input.path.c_str(), kUser, kUser), 0);
    BackgroundProgram client;
    ProgramRun run = asSecondUser({"/bin/sh", "-c", "exec \"$0\" --exact --server \"$1\" < \"$2\"",
                                   SOUND_CLIENT_PATH, SOUND_SERVER_PATH, input.path});
    run.env = dspStandinEnv(capture, "");
    ASSERT_TRUE(client.start(run));
    ASSERT_TRUE(input.open(20000)) << strerror(errno) << "\n" << client.output();
    EXPECT_TRUE(clientPrinted(client, "OK\n", 20000)) << client.output();
    for (int slot : {123, 124}) {
        ASSERT_TRUE(input.say("REGS " + tone + " " + std::to_string(slot) + " 0 1.0 0 0"));
        std::string reply = "REGS " + std::to_string(slot) + " 1.500000\n";
        EXPECT_TRUE(clientPrinted(client, reply, 30000)) << client.output();
    }
    ASSERT_TRUE(input.say("ACTV 123 1"));
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(input.say("AMPL 123 0.98 0.5 0"));
        sleepMs(10);
    }
    ASSERT_TRUE(input.say("QUIT"));
    input.end();
    ASSERT_TRUE(client.wait(20000)) << client.output();
    EXPECT_TRUE(WIFEXITED(client.status) && WEXITSTATUS(client.status) == 0)
        << "wait status " << client.status << "\n"
        << client.output();
    std::string printed = client.output();

    // Said once, for both slots, naming the user's directory of this run.
    std::string announcement =
        "SoundServer:/tmp/sound123.wav belongs to another user and is left alone; "
        "this user's converted files go into ";
    size_t said = printed.find(announcement);
    ASSERT_NE(said, std::string::npos) << printed;
    size_t named = said + announcement.size();
    std::string own = printed.substr(named, printed.find(" instead\n", named) - named);
    EXPECT_EQ(own.rfind("/tmp/sound-" + std::to_string(kUser) + "-", 0), 0u) << own;
    EXPECT_EQ(printed.find("belongs to another user", said + announcement.size()), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("open problem"), std::string::npos) << printed;

    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == kUser && (st.st_mode & 07777) == 0700);
    for (const char* name : {"/sound123.wav", "/sound124.wav"}) {
        ASSERT_EQ(lstat((own + std::string(name)).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kUser) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    ASSERT_TRUE(readDspCapture(capture).valid) << capture;
    std::vector<double> left = loadCapture(capture).left;
    int sounding = 0;
    for (size_t from = 0; from + 1024 <= left.size(); from += 1024) {
        // The user's tone plays at 3000 / 32768, about 0.09.
        if (toneLevel(left, from, from + 1024, 1200, 22050) > 0.05)
            sounding++;
        ASSERT_LT(toneLevel(left, from, from + 1024, 440, 22050), 0.005)
            << "root's tone in block " << from / 1024;
    }
    EXPECT_GE(sounding, 10) << "the user's sound is heard";

    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(rootsFiles[i]);
        struct stat after;
        ASSERT_EQ(stat(rootsFiles[i].c_str(), &after), 0);
        EXPECT_EQ(readFile(rootsFiles[i]), rootsSound);
        EXPECT_EQ(after.st_ino, before[i].st_ino);
        EXPECT_EQ(after.st_uid, 0u);
        EXPECT_EQ(after.st_mode, before[i].st_mode);
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_sec, before[i].st_ctim.tv_sec);
        if (atimes) {
            EXPECT_EQ(after.st_atim.tv_sec, before[i].st_atim.tv_sec) << "root's file was read";
        }
        unlink(rootsFiles[i].c_str());
        close(held[i]);
    }
    std::string remove = "rm -rf '" + own + "'";
    EXPECT_EQ(system(remove.c_str()), 0);
}

}  // namespace
