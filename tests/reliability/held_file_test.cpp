// Converted files that another program holds locked: root's server beside another user's file at a slot's
// path, and a server beside its own user's second server whose converter hangs. Each answers at once with
// its own sound, converted into its own directory, and says why; the holder still holds its file; and the
// other slots play on while the server waits for such a file. Slots 125 to 127 are these tests'; they hold
// files at the fixed paths and so take the lock on the shared files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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

// True when some other process holds an exclusive lock on the file at path.
bool lockedByAnother(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// The folder named where output says "go into ... instead", after said.
std::string saidFolder(const std::string& output, const std::string& said) {
    size_t at = output.find(said);
    if (at == std::string::npos)
        return "";
    at += said.size();
    size_t end = output.find(" instead\n", at);
    return end == std::string::npos ? "" : output.substr(at, end - at);
}

// The server registers the tone into slot while another program holds the slot's file, answers while it is
// still held, plays its own tone, and says why it converted into this user's own directory (said: the line
// up to the directory's name), one made for this run alone.
void expectOwnSoundBesideTheHolder(LaunchedServer& server, int slot, const std::string& tone,
                                   const std::string& said) {
    std::string reply = server.regs(tone + " " + std::to_string(slot) + " 0 1.0 0 0");
    ASSERT_EQ(reply, "REGS " + std::to_string(slot) + " 1.500000") << server.output();
    EXPECT_TRUE(lockedByAnother("/tmp/sound" + std::to_string(slot) + ".wav")) << "answered only once let go";
    ASSERT_TRUE(server.send("ACTV " + std::to_string(slot) + " 1"));
    server.drive(slot, "0.98", "0.5", 60);
    EXPECT_EQ(server.quit(), 0);
    std::string folder = saidFolder(server.output(), said);
    ASSERT_NE(folder, "") << server.output();
    EXPECT_EQ(folder.rfind("/tmp/sound-" + std::to_string(geteuid()) + "-", 0), 0u) << folder;
    EXPECT_EQ(server.output().find("open problem"), std::string::npos) << server.output();
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700);
    std::string converted = folder + "/sound" + std::to_string(slot) + ".wav";
    ASSERT_EQ(lstat(converted.c_str(), &st), 0) << converted;
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_TRUE(readDspCapture(server.capturePath).valid) << server.capturePath;
    std::vector<double> left = loadCapture(server.capturePath).left;
    int sounding = 0;
    for (size_t from = 0; from + 1024 <= left.size(); from += 1024)
        if (toneLevel(left, from, from + 1024, 1200, 22050) > 0.05)
            sounding++;
    EXPECT_GE(sounding, 5) << "the server's own tone is heard";
    unlink(converted.c_str());
    rmdir(folder.c_str());
}

struct Cleanup {
    std::vector<std::string> files;
    ~Cleanup() {
        for (const auto& f : files)
            unlink(f.c_str());
    }
};

TEST(HeldFile, AnotherUsersLockDoesNotStopRootsServer) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can hold a file as another user here";
    TempDir dir;
    std::string tone = dir.file("tone.wav");
    ASSERT_TRUE(writeWav16Stereo(tone, wavSineStereo(1.5, 1200)));
    const std::string held = "/tmp/sound125.wav";
    Cleanup cleanup;
    cleanup.files = {held};
    unlink(held.c_str());
    // The other user makes the file and holds it locked for longer than any test waits.
    BackgroundProgram holder;
    ASSERT_TRUE(holder.start(asSecondUser({"/usr/bin/flock", "--exclusive", held, "/bin/sleep", "120"})));
    for (long long deadline = nowMs() + 10000; !lockedByAnother(held) && nowMs() < deadline;)
        sleepMs(10);
    ASSERT_TRUE(lockedByAnother(held)) << holder.output();
    struct stat before;
    ASSERT_EQ(stat(held.c_str(), &before), 0);
    ASSERT_EQ(before.st_uid, kSecondUser);

    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error;
    expectOwnSoundBesideTheHolder(server, 125, tone,
                                  "SoundServer:" + held +
                                      " belongs to another user and is left alone; this user's converted "
                                      "files go into ");
    EXPECT_TRUE(holder.running()) << holder.output();
    struct stat after;
    ASSERT_EQ(stat(held.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kSecondUser);
    EXPECT_EQ(after.st_size, 0) << "the other user's file was written";
}

TEST(HeldFile, SecondServerWhoseConverterHangsDoesNotStopTheFirst) {
    SKIP_WITHOUT_NAMESPACES();
    TempDir dir;
    std::string tone = dir.file("tone.wav"), started = dir.file("started");
    ASSERT_TRUE(writeWav16Stereo(tone, wavSineStereo(1.5, 1200)));
    Cleanup cleanup;
    cleanup.files = {"/tmp/sound126.wav"};
    // It has made its output file and then waits for input that never comes.
    StandinConverter hanging("touch '" + started + "'; exec sleep 120");
    LaunchedServer stuck, server;
    ASSERT_TRUE(stuck.start({hanging.bind()})) << stuck.client.error;
    ASSERT_TRUE(stuck.send("REGS " + tone + " 126 0 1.0 0 0"));
    for (long long deadline = nowMs() + 10000; access(started.c_str(), F_OK) != 0 && nowMs() < deadline;)
        sleepMs(10);
    ASSERT_EQ(access(started.c_str(), F_OK), 0) << stuck.output();
    ASSERT_TRUE(lockedByAnother("/tmp/sound126.wav"));
    ASSERT_TRUE(server.start()) << server.client.error;
    expectOwnSoundBesideTheHolder(server, 126, tone,
                                  "SoundServer:/tmp/sound126.wav is held by another program that does not "
                                  "let it go; this conversion goes into ");
    // The stuck server's converter made no progress: it is ended at that bound, and the registration
    // answered as failed.
    EXPECT_EQ(stuck.reply(60000), "REGS 126 1.000000") << stuck.output();
    EXPECT_NE(stuck.output().find(
                  "SoundServer:ended the converter /usr/bin/sox: its output did not grow for 10 s\n"),
              std::string::npos)
        << stuck.output();
}

// While the server waits for a file of its own user's that another program holds (up to the 3 s that file
// stays unwritten), the tone of another slot plays on, steered by its commands: the device never stands
// empty for most of the wait, as it did when the wait took the server's whole attention.
TEST(HeldFile, OtherSlotsPlayOnWhileAHeldFileIsWaitedFor) {
    TempDir dir;
    std::string tone = dir.file("tone.wav"), other = dir.file("other.wav");
    ASSERT_TRUE(writeWav16Stereo(tone, wavSineStereo(1.0, 1200)));
    ASSERT_TRUE(writeWav16Stereo(other, wavSineStereo(1.5, 440)));
    const std::string held = "/tmp/sound127.wav";
    Cleanup cleanup;
    cleanup.files = {held};
    unlink(held.c_str());
    int fd = open(held.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << strerror(errno);

    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error;
    ASSERT_EQ(server.regs(tone + " 0 1 1.0 0 0"), "REGS 0 1.000000") << server.output();
    ASSERT_TRUE(server.send("ACTV 0 1"));
    server.drive(0, "0.98", "0.5", 20);
    long long asked = nowMs();
    ASSERT_TRUE(server.send("REGS " + other + " 127 0 1.0 0 0"));
    // The clock of the tone goes on while the registration waits, as a browser's does.
    for (int round = 0; round < 3000 && queueDepth(server.client.replyQueue) <= 0; round++)
        server.drive(0, "0.98", "0.5", 1);
    long long waited = nowMs() - asked;
    EXPECT_EQ(server.reply(1000), "REGS 127 1.500000") << server.output();
    server.drive(0, "0.98", "0.5", 20);
    EXPECT_EQ(server.quit(), 0);
    close(fd);
    EXPECT_NE(
        server.output().find("SoundServer:" + held + " is held by another program that does not let it go"),
        std::string::npos)
        << server.output();

    long long longest = 0;
    for (const DspUnderrun& u : dspStandinUnderruns(server.logPath))
        longest = std::max(longest, u.ms);
    printf("the registration waited %lld ms for the held file; the device's longest stand %lld ms\n", waited,
           longest);
    EXPECT_LT(longest, waited / 2) << "the device stood empty while the server waited for the held file";
}

}  // namespace
