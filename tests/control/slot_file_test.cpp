// The converter's output file in-process: created anew whatever stood at its path, held against a second
// server until it has been opened, told apart from a file put in its place, and this user's own directory
// used only when nobody else can enter it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/own_place.h"
#include "control/slot_file.h"
#include "test_support.h"

namespace {

struct PlantCase {
    const char* what;
    int plant;  // 0 nothing, 1 stale file, 2 link to a file, 3 link to a missing file
};

TEST(SlotFile, CreatedAnewExclusively) {
    const PlantCase cases[] = {
        {"nothing there", 0}, {"stale file", 1}, {"link to a file", 2}, {"dangling link", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("sound5.wav"), target = dir.file("precious");
        if (c.plant == 1)
            writeFile(path, "RIFF old sound");
        if (c.plant == 2) {
            writeFile(target, "keep me");
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        if (c.plant == 3) {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        }
        SlotFile file;
        ASSERT_EQ(slotFileCreate(&file, path.c_str()), 0);
        EXPECT_EQ(std::string(file.path), path);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        if (c.plant == 2) {
            EXPECT_EQ(readFile(target), "keep me");
        }
        if (c.plant == 3) {
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
        }
        slotFileRelease(&file);
        EXPECT_EQ(file.fd, -1);
    }
}

TEST(SlotFile, FailureIsReportedWithPathAndReason) {
    TempDir dir;
    std::string path = dir.file("sound6.wav");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    SlotFile file;
    int result = 0;
    std::string out = captureStdout([&] { result = slotFileCreate(&file, path.c_str()); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "SoundServer:cannot create the converter's output file " + path + ": File exists\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// A second server (this process) wants the path while the first (a child) converts into it and opens it.
TEST(SlotFile, SecondServerWaitsUntilTheFirstHasOpenedItsFile) {
    TempDir dir;
    std::string path = dir.file("sound7.wav");
    int fromChild[2], toChild[2];
    ASSERT_EQ(pipe(fromChild), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes say which step failed.
        SlotFile held;
        if (slotFileCreate(&held, path.c_str()) != 0)
            _exit(2);
        if (write(fromChild[1], "h", 1) != 1)
            _exit(3);
        // The conversion takes a while, and writes by the path as the converter does.
        usleep(300 * 1000);
        writeFile(path, "first server's sound");
        FILE* opened = fopen(path.c_str(), "r");
        if (!opened || !slotFileIsOpened(&held, opened, "first"))
            _exit(4);
        if (write(fromChild[1], "r", 1) != 1)
            _exit(3);
        slotFileRelease(&held);
        char go;
        if (read(toChild[0], &go, 1) != 1)
            _exit(3);
        // The second server has replaced the path by now; what was opened still reads the first's file.
        char text[64] = {0};
        size_t n = fread(text, 1, sizeof text - 1, opened);
        _exit(n > 0 && std::string(text, n) == "first server's sound" ? 0 : 5);
    }
    char mark = 0;
    ASSERT_EQ(read(fromChild[0], &mark, 1), 1);
    ASSERT_EQ(mark, 'h');
    SlotFile mine;
    ASSERT_EQ(slotFileCreate(&mine, path.c_str()), 0);
    EXPECT_TRUE(readable(fromChild[0])) << "the path was taken before the first server had opened its file";
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the second server's file is a new one";
    slotFileRelease(&mine);
    for (int fd : {fromChild[0], fromChild[1], toChild[0], toChild[1]})
        close(fd);
}

// A conversion that takes longer than a held file is waited for without growth: the second server waits
// while the first keeps writing, and takes the path once it is let go.
TEST(SlotFile, SecondServerWaitsWhileTheFirstKeepsWriting) {
    TempDir dir;
    std::string path = dir.file("sound9.wav");
    int fromChild[2];
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SlotFile held;
        if (slotFileCreate(&held, path.c_str()) != 0 || write(fromChild[1], "h", 1) != 1)
            _exit(2);
        std::string piece(4096, 'x');
        // Longer than a file that does not grow is waited for.
        for (int i = 0; i < 40; i++) {
            if (write(held.fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
                _exit(3);
            usleep(100 * 1000);
        }
        if (write(fromChild[1], "d", 1) != 1)
            _exit(3);
        slotFileRelease(&held);
        _exit(0);
    }
    char mark = 0;
    ASSERT_EQ(read(fromChild[0], &mark, 1), 1);
    ASSERT_EQ(mark, 'h');
    SlotFile mine;
    int result = -1;
    std::string out = captureStdout([&] { result = slotFileCreate(&mine, path.c_str()); });
    ASSERT_EQ(result, 0) << out;
    EXPECT_EQ(std::string(mine.path), path);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(readable(fromChild[0])) << "the path was taken while the first server still wrote";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    slotFileRelease(&mine);
    close(fromChild[0]);
    close(fromChild[1]);
}

TEST(SlotFile, FilePutInItsPlaceIsNotTakenForIt) {
    TempDir dir;
    std::string path = dir.file("sound8.wav");
    SlotFile file;
    ASSERT_EQ(slotFileCreate(&file, path.c_str()), 0);
    FILE* own = fopen(path.c_str(), "r");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(slotFileIsOpened(&file, own, "/sounds/a.ogg"));
    // Something that does not wait for the lock removes the file and leaves its own there.
    ASSERT_EQ(unlink(path.c_str()), 0);
    writeFile(path, "another sound");
    FILE* other = fopen(path.c_str(), "r");
    ASSERT_NE(other, nullptr);
    bool opened = true;
    std::string out = captureStdout([&] { opened = slotFileIsOpened(&file, other, "/sounds/a.ogg"); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(out, "SoundServer:the converter's output file " + path +
                       " was replaced before it was read, nothing registered for:\n\t /sounds/a.ogg\n");
    EXPECT_TRUE(slotFileIsOpened(&file, own, "/sounds/a.ogg")) << "the first stream still reads it";
    fclose(own);
    fclose(other);
    slotFileRelease(&file);
}

// The own directory is made afresh for the run, under a name nobody could take first, with mode 0700
// whatever the umask, and the same one serves the whole run while only this user can enter it.
TEST(OwnPlace, IsMadeForThisRunAloneWhateverTheUmask) {
    std::string prefix = "/tmp/sound-" + std::to_string(geteuid()) + "-";
    for (mode_t mask : {mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        ownPlaceReset();
        mode_t saved = umask(mask);
        char dir[64] = "", again[64] = "";
        int result = -1, second = -1;
        std::string out = captureStdout([&] {
            result = ownPlaceDirectory(dir, sizeof dir);
            second = ownPlaceDirectory(again, sizeof again);
        });
        umask(saved);
        ASSERT_EQ(result, 0) << out;
        EXPECT_EQ(out, "");
        EXPECT_EQ(std::string(dir).rfind(prefix, 0), 0u) << dir;
        EXPECT_EQ(strlen(dir), prefix.size() + 6) << dir;
        EXPECT_EQ(second, 0);
        EXPECT_STREQ(again, dir) << "one directory for the run";
        struct stat st;
        ASSERT_EQ(lstat(dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        // Opened to others meanwhile, it is no longer used.
        ASSERT_EQ(chmod(dir, 0755), 0);
        out = captureStdout([&] { result = ownPlaceDirectory(again, sizeof again); });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out, std::string("SoundServer:") + dir +
                           " cannot hold this user's converted files: its mode is not 0700\n");
        rmdir(dir);
    }
    ownPlaceReset();
}

}  // namespace
