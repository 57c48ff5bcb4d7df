// A second user on a machine where root's converted files hold the fixed paths: the user's client and server
// (both under another uid, through setpriv) convert into the user's own directory, say so once, and the
// user's sound is heard; root's files stay as they were and are never read. Slots 123 and 124 are this
// test's; it plants root's files there and so holds the lock on the shared files.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "tone_measure.h"
#include "wav_writer.h"

extern char** environ;

namespace {

constexpr unsigned kUser = 65534;

// A program whose standard input the test writes and whose standard output (and error) it reads.
struct PipedProgram {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string seen;
};

bool pipedStart(PipedProgram* p, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        return false;
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    p->pid = fork();
    if (p->pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        dup2(fromChild[1], 2);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    p->in = toChild[1];
    p->out = fromChild[0];
    return p->pid > 0;
}

bool pipedSay(PipedProgram* p, const std::string& line) {
    std::string text = line + "\n";
    return write(p->in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads until what the program printed holds text; false at the deadline or the end of its output.
bool pipedAwait(PipedProgram* p, const std::string& text, int timeoutMs) {
    for (int waited = 0; p->seen.find(text) == std::string::npos; waited += 10) {
        if (waited >= timeoutMs)
            return false;
        pollfd fd{p->out, POLLIN, 0};
        if (poll(&fd, 1, 10) == 1) {
            char buffer[4096];
            ssize_t n = read(p->out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            p->seen.append(buffer, n);
        }
    }
    return true;
}

// Ends its input and waits for it (killed at the deadline); the wait status, -1 when it had to be killed.
int pipedFinish(PipedProgram* p, int timeoutMs) {
    close(p->in);
    pipedAwait(p, std::string(1, '\0'), timeoutMs);
    close(p->out);
    int status = 0;
    for (int waited = 0; waitpid(p->pid, &status, WNOHANG) == 0; waited += 10) {
        if (waited >= timeoutMs) {
            kill(p->pid, SIGKILL);
            waitpid(p->pid, &status, 0);
            return -1;
        }
        sleepMs(10);
    }
    return status;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare(0, x.find('=') + 1, entry, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<int16_t> sineSamples(double seconds, int hz) {
    std::vector<int16_t> s;
    for (int i = 0; i < static_cast<int>(seconds * 22050); i++) {
        int16_t v = static_cast<int16_t>(3000 * sin(2 * M_PI * hz * i / 22050.0));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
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
    ProgramResult probe = runProgram(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", SOUND_CLIENT_PATH, "--help"});
    if (probe.status == -1 || !WIFEXITED(probe.status) || WEXITSTATUS(probe.status) != 2)
        GTEST_SKIP() << "the second user cannot run the client from this build: " << probe.output;

    TempDir work;
    ASSERT_EQ(chmod(work.path.c_str(), 0755), 0);
    std::string home = work.file("user"), tone = work.file("user-tone.wav");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    ASSERT_TRUE(writeWav16Stereo(tone, sineSamples(1.5, 1200)));
    ASSERT_EQ(chmod(tone.c_str(), 0644), 0);

    // Root's converted files, readable by everyone, with access times two days back.
    bool atimes = readsAreSeenInAccessTimes(work.file("probe"));
    const std::string rootsFiles[] = {"/tmp/sound123.wav", "/tmp/sound124.wav"};
    std::string rootsSound = wav16Stereo(sineSamples(0.5, 440));
    struct stat before[2];
    for (int i = 0; i < 2; i++) {
        unlink(rootsFiles[i].c_str());
        ASSERT_TRUE(wavWriteFile(rootsFiles[i], rootsSound));
        ASSERT_EQ(chmod(rootsFiles[i].c_str(), 0644), 0);
        timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, rootsFiles[i].c_str(), times, 0), 0);
        ASSERT_EQ(stat(rootsFiles[i].c_str(), &before[i]), 0);
    }
    char own[64];
    snprintf(own, sizeof own, "/tmp/sound-%u", kUser);
    struct stat st;
    bool ownExisted = lstat(own, &st) == 0;

    std::string capture = home + "/capture.wav";
    PipedProgram client;
    ASSERT_TRUE(pipedStart(&client,
                           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            SOUND_CLIENT_PATH, "--server", SOUND_SERVER_PATH},
                           environmentWith(dspStandinEnv(capture, ""))));
    EXPECT_TRUE(pipedAwait(&client, "OK\n", 20000)) << client.seen;
    for (int slot : {123, 124}) {
        ASSERT_TRUE(pipedSay(&client, "REGS " + tone + " " + std::to_string(slot) + " 0 1.0 0 0"));
        std::string reply = "REGS " + std::to_string(slot) + " 1.500000\n";
        EXPECT_TRUE(pipedAwait(&client, reply, 30000)) << client.seen;
    }
    ASSERT_TRUE(pipedSay(&client, "ACTV 123 1"));
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(pipedSay(&client, "AMPL 123 0.98 0.5 0"));
        sleepMs(10);
    }
    ASSERT_TRUE(pipedSay(&client, "QUIT"));
    int status = pipedFinish(&client, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n"
                                                               << client.seen;

    // Said once, for both slots.
    std::string announcement =
        "SoundServer:/tmp/sound123.wav belongs to another user and cannot be replaced; "
        "this user's converted files go into " +
        std::string(own) + " instead\n";
    size_t said = client.seen.find(announcement);
    EXPECT_NE(said, std::string::npos) << client.seen;
    EXPECT_EQ(client.seen.find("belongs to another user", said + announcement.size()), std::string::npos)
        << client.seen;
    EXPECT_EQ(client.seen.find("open problem"), std::string::npos) << client.seen;

    ASSERT_EQ(lstat(own, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == kUser && (st.st_mode & 07777) == 0700);
    for (const char* name : {"/sound123.wav", "/sound124.wav"}) {
        ASSERT_EQ(lstat((own + std::string(name)).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, kUser) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }

    DspCapture played = readDspCapture(capture);
    ASSERT_TRUE(played.valid) << capture;
    std::vector<double> left;
    for (size_t i = 0; i < played.samples.size(); i += 2)
        left.push_back(played.samples[i] / 32768.0);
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
    }
    if (!ownExisted) {
        std::string remove = std::string("rm -rf '") + own + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }
}

}  // namespace
