// Files chosen by a world's author, and paths taken first by another local user (nobody), against a root
// server that converts them: no name or content runs a program, reaches a sound server or fills the disk,
// every registration is answered, and nothing another user plants at the fixed paths keeps root from
// registering. Each server runs in a private mount namespace with a /tmp of its own (a folder of the test's,
// seen from outside), and the other user acts inside that namespace, so no other server is disturbed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "launched_server.h"
#include "midi_writer.h"
#include "program_runner.h"
#include "sound_protocol.h"
#include "test_clock.h"
#include "wav_writer.h"

namespace {

// A server of root's in a mount namespace of its own whose /tmp is the folder tmp of the test's.
struct PrivateServer {
    TempDir top;
    std::string tmp = top.file("tmp");
    LaunchedServer server;

    // True once "OK" came; launch: further LAUNCH_* settings.
    bool start(const std::vector<std::string>& launch = {}) {
        if ((mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) || chmod(tmp.c_str(), 01777) != 0 ||
            chmod(top.path.c_str(), 0755) != 0)
            return false;
        std::vector<std::string> env = {"ZUVELON_SOUND_OUTPUT=dsp", "LAUNCH_TMP=" + tmp};
        env.insert(env.end(), launch.begin(), launch.end());
        return server.startBare(env);
    }
    // The path outside the namespace of what the server sees as /tmp/name.
    std::string at(const std::string& name) const {
        return tmp + "/" + name;
    }
    // A run of command (sh -c) as nobody inside the server's namespace.
    ProgramRun asNobody(const std::string& command) const {
        return ProgramRun{"/usr/bin/nsenter",
                          {"nsenter", "--mount=/proc/" + std::to_string(server.client.serverPid) + "/ns/mnt",
                           "/usr/sbin/runuser", "-u", "nobody", "--", "/bin/sh", "-c", command},
                          {}};
    }
    ProgramResult runAsNobody(const std::string& command) const {
        return runProgram(asNobody(command));
    }
};

#define SKIP_UNLESS_ROOT_WITH_NAMESPACES()                                      \
    do {                                                                        \
        if (geteuid() != 0)                                                     \
            GTEST_SKIP() << "only root can act as another user and own a /tmp"; \
        SKIP_WITHOUT_NAMESPACES();                                              \
    } while (0)

// The queues the test makes (mode 0600, root's) handed to the second user, who runs the server.
bool handQueuesToTheSecondUser(LaunchedServer& server) {
    if (client_create_queues(&server.client, 0) != 0)
        return false;
    for (int queue : {server.client.commandQueue, server.client.replyQueue}) {
        msqid_ds settings;
        if (msgctl(queue, IPC_STAT, &settings) != 0)
            return false;
        settings.msg_perm.uid = kSecondUser;
        if (msgctl(queue, IPC_SET, &settings) != 0)
            return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// 1.5 s of a 440 Hz tone, 22050 Hz 16-bit stereo: answered with 1.500000, a failure with 1.000000.
std::string toneImage() {
    return wav16Stereo(wavSineStereo(1.5, 440));
}

// The Standard MIDI File of one note held for 2^28 - 1 ticks, the longest a delta time can say: the
// renderer writes for days.
std::string endlessNote() {
    std::string track = {0x00, static_cast<char>(0x90), 0x3C, 0x40};
    track += {static_cast<char>(0xFF),
              static_cast<char>(0xFF),
              static_cast<char>(0xFF),
              0x7F,
              static_cast<char>(0x80),
              0x3C,
              0x40,
              0x00,
              static_cast<char>(0xFF),
              0x2F,
              0x00};
    std::string file = std::string("MThd") + std::string("\0\0\0\x06\0\0\0\x01\0\x60", 10) + "MTrk";
    file += {0, 0, 0, static_cast<char>(track.size())};
    return file + track;
}

// A playlist entry inside what the content check takes for another format: sox reads a ".pls" name as a
// playlist whatever the file holds, and its parser skips every line that is no "FileN=" entry.
std::string playlistEntry(const std::string& planted) {
    return "\n[playlist]\nFile1=http:$(id>/tmp/" + planted + ")\nNumberOfEntries=1\n";
}

// MPEG audio after an ID3v2 tag that holds the entry: its line is sox's "-t mp3" one.
std::string mpegWithEntry(const std::string& planted) {
    std::string body = playlistEntry(planted);
    std::string file = std::string("ID3\x04\0\0", 6);
    size_t n = body.size();
    file += {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
             static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    file += body;
    // Two MPEG-1 layer III frames of 128 kbit/s at 44100 Hz, 417 bytes each.
    for (int frame = 0; frame < 2; frame++) {
        std::string bytes(417, '\0');
        bytes[0] = static_cast<char>(0xFF);
        bytes[1] = static_cast<char>(0xFB);
        bytes[2] = static_cast<char>(0x90);
        file += bytes;
    }
    return file;
}

// WAV whose data size is 0 with samples behind it, the entry in a chunk of its own: sox's "--ignore-length"
// line.
std::string wavUnsizedWithEntry(const std::string& planted) {
    std::string samples = wavSampleBytes(wavSineStereo(0.1, 440));
    std::string image = wavChunk("junk", playlistEntry(planted)) + wavChunk("fmt ", wavFmtBody(WavFormat{})) +
                        wavChunkSized("data", 0, samples);
    return "RIFF" + wavLe32(static_cast<uint32_t>(4 + image.size())) + "WAVE" + image;
}

// A world's playlist runs nothing: each name that sox would read as a playlist is refused with its own
// line, whatever it lists and whichever converter line its content would get, and the server goes on.
TEST(HostileFiles, PlaylistsAreRefusedAndRunNothing) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    struct Case {
        const char* name;
        const char* extension;
        std::string content;
        const char* planted;  // what the payload would make
    } cases[] = {
        {"sound.m3u", "m3u", "http:\";id>/tmp/PWNED_M3U;echo \"\n", "PWNED_M3U"},
        {"sound.M3U", "M3U", "http:\";id>/tmp/PWNED_M3U_UPPER;echo \"\n", "PWNED_M3U_UPPER"},
        {"sound.pls", "pls", "[playlist]\nFile1=http:$(id>/tmp/PWNED_PLS)\nNumberOfEntries=1\n", "PWNED_PLS"},
        {"list.Pls", "Pls", "[playlist]\nFile1=http:$(id>/tmp/PWNED_PLS_MIXED)\n", "PWNED_PLS_MIXED"},
        // One per line of the converter table: the content chooses the line, the name still makes a playlist.
        {"song.pls", "pls", mpegWithEntry("PWNED_MPEG"), "PWNED_MPEG"},
        {"take.pls", "pls", wavUnsizedWithEntry("PWNED_WAV_UNSIZED"), "PWNED_WAV_UNSIZED"},
        {"tune.pls", "pls", midiFile({{0, 0, 60, 0.0, 0.5}}) + playlistEntry("PWNED_MIDI"), "PWNED_MIDI"},
        {"tune.M3U", "M3U", midiFile({{0, 0, 60, 0.0, 0.5}}), "PWNED_NONE"},
    };
    PrivateServer p;
    ASSERT_TRUE(p.start()) << p.server.client.error << p.server.output();
    int slot = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(p.at(c.name), c.content);
        EXPECT_EQ(p.server.regs(std::string("/tmp/") + c.name + " " + std::to_string(slot) + " 0 1.0 0 0"),
                  "REGS " + std::to_string(slot) + " 1.000000");
        EXPECT_FALSE(exists(p.at(c.planted))) << "the playlist's command ran:\n" << readFile(p.at(c.planted));
        EXPECT_NE(
            p.server.output().find(std::string(SOUND_SAYS_CANNOT_CONVERT "a file named as a playlist (.") +
                                   c.extension + ")"),
            std::string::npos)
            << p.server.output();
        slot++;
    }
    writeFile(p.at("tone.wav"), toneImage());
    EXPECT_EQ(p.server.regs("/tmp/tone.wav 30 0 1.0 0 0"), "REGS 30 1.500000") << "after the refusals";
    EXPECT_EQ(p.server.quit(), 0);
}

// A tiny file that converts without end is stopped at the bound on a converted file's size (here the
// server's own file size limit, lower than 1 GiB): the converter is ended, its files removed, the
// registration answered as failed with a line that names the bound, and the QUIT held behind it is taken.
TEST(HostileFiles, EndlessConversionsStopAtTheSizeBound) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    const long long limit = 16 << 20;
    struct Case {
        const char* what;
        const char* make;  // as nobody, in the server's /tmp
        const char* name;
        const char* pitch;
        const char* program;
        bool twoSteps;
    } cases[] = {
        {"a link to /dev/zero named as raw u-law", "ln -s /dev/zero /tmp/x.ul", "/tmp/x.ul", "1.0",
         "/usr/bin/sox", false},
        {"a link to /dev/urandom", "ln -s /dev/urandom /tmp/y.ul", "/tmp/y.ul", "1.0", "/usr/bin/sox", false},
        {"one MIDI note for 2^28 - 1 ticks", nullptr, "/tmp/note.mid", "1.0", "/usr/bin/fluidsynth", false},
        {"the same at a rate the renderer resamples", nullptr, "/tmp/note.mid", "0.2", "/usr/bin/fluidsynth",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (strcmp(c.program, "/usr/bin/fluidsynth") == 0 && access(c.program, X_OK) != 0)
            continue;
        PrivateServer p;
        ASSERT_TRUE(p.start({"LAUNCH_FILE_LIMIT=" + std::to_string(limit)})) << p.server.output();
        if (c.make) {
            ProgramResult made = p.runAsNobody(c.make);
            ASSERT_EQ(made.status, 0) << made.output;
        } else {
            writeFile(p.at("note.mid"), endlessNote());
        }
        ASSERT_TRUE(p.server.send(std::string("REGS ") + c.name + " 7 0 " + c.pitch + " 0 0"));
        ASSERT_TRUE(p.server.send("QUIT"));
        EXPECT_EQ(p.server.reply(120000), "REGS 7 1.000000") << p.server.output();
        EXPECT_EQ(p.server.waitExit(20000), 0) << "the held QUIT is taken";
        std::string said = std::string(SOUND_SAYS_CONVERTER_ENDED) + c.program +
                           ": its output reached the bound of " + std::to_string(limit) +
                           " bytes on a converted file\n";
        EXPECT_NE(p.server.output().find(said), std::string::npos) << p.server.output();
        EXPECT_NE(p.server.output().find(SOUND_SAYS_OPEN_PROBLEM "\n\t " + std::string(c.name) + "\n"),
                  std::string::npos)
            << p.server.output();
        EXPECT_FALSE(exists(p.at("sound7.wav"))) << "removed";
        EXPECT_FALSE(exists(p.at("sound7-first.wav"))) << "removed";
    }
}

// The content check opens no FIFO: one with a writer waiting (another user's) converts as sox alone
// converts it, and one without a writer is ended at the bound on a converter's time without progress.
TEST(HostileFiles, FifosConvertOrAreBoundedByTheirProgress) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    PrivateServer p;
    ASSERT_TRUE(p.start()) << p.server.output();
    writeFile(p.at("tone.wav"), toneImage());
    chmod(p.at("tone.wav").c_str(), 0644);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::string fifo = "/tmp/fifo" + std::to_string(round) + ".wav";
        ASSERT_EQ(p.runAsNobody("mkfifo -m 0644 " + fifo).status, 0);
        BackgroundProgram writer;
        ASSERT_TRUE(writer.start(p.asNobody("cat /tmp/tone.wav > " + fifo)));
        // The writer waits in its open until the converter opens the other end.
        EXPECT_EQ(p.server.regs(fifo + " 4 0 1.0 0 0"), "REGS 4 1.500000") << p.server.output();
        ASSERT_TRUE(writer.wait(20000));
        EXPECT_TRUE(WIFEXITED(writer.status) && WEXITSTATUS(writer.status) == 0)
            << "the writer's bytes all went to the converter: " << writer.output();
    }
    ASSERT_EQ(p.runAsNobody("mkfifo -m 0644 /tmp/silent.wav").status, 0);
    EXPECT_EQ(p.server.regs("/tmp/silent.wav 5 0 1.0 0 0"), "REGS 5 1.000000");
    EXPECT_NE(
        p.server.output().find(SOUND_SAYS_CONVERTER_ENDED "/usr/bin/sox: its output did not grow for 10 s\n"),
        std::string::npos)
        << p.server.output();
    EXPECT_FALSE(exists(p.at("sound5.wav")));
    EXPECT_EQ(p.server.quit(), 0);
}

// A sound server that takes connections and never answers (a desktop's stopped PulseAudio) is not reached
// by any converter: a MIDI file is rendered, and nothing ever connected to the socket that the server's
// environment names.
TEST(HostileFiles, ConvertersNeverReachTheDesktopsSoundServer) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    if (access("/usr/bin/fluidsynth", X_OK) != 0 || access("/usr/share/sounds/sf2/TimGM6mb.sf2", R_OK) != 0)
        GTEST_SKIP() << "no MIDI renderer here";
    PrivateServer p;
    ASSERT_EQ(mkdir(p.tmp.c_str(), 0700), 0);
    std::string socketPath = p.at("pulse-native");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_TRUE(p.start({"PULSE_SERVER=unix:/tmp/pulse-native", "DISPLAY=:0", "XDG_RUNTIME_DIR=/tmp"}))
        << p.server.client.error << p.server.output();
    writeFile(p.at("tune.mid"), midiFile({{0, 0, 60, 0.0, 0.5}}));
    std::string reply = p.server.regs("/tmp/tune.mid 3 0 1.0 0 0");
    EXPECT_EQ(reply.rfind("REGS 3 ", 0), 0u) << reply;
    EXPECT_NE(reply, "REGS 3 1.000000") << p.server.output();
    int connected = accept(listener, nullptr, nullptr);
    EXPECT_LT(connected, 0) << "a converter connected to the sound server";
    EXPECT_EQ(errno, EAGAIN);
    if (connected >= 0)
        close(connected);
    close(listener);
    EXPECT_EQ(p.server.quit(), 0);
}

// Nothing that another user puts at the fixed paths first keeps root from registering: the slot's file
// taken, and the old fallback folder taken in each way, root converts into a folder of its own, made with
// mode 0700 whatever the umask.
TEST(HostileFiles, PathsTakenFirstByAnotherUserStopNoRegistration) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    const char* folderPlants[] = {
        "ln -s /root /tmp/sound-0", "mkdir -m 0700 /tmp/sound-0", "mkdir -m 0777 /tmp/sound-0",
        "mkfifo /tmp/sound-0",      "touch /tmp/sound-0",
    };
    for (const char* plant : folderPlants) {
        for (const char* umask : {"022", "0277"}) {
            SCOPED_TRACE(std::string(plant) + ", umask " + umask);
            PrivateServer p;
            ASSERT_TRUE(p.start({std::string("LAUNCH_UMASK=") + umask})) << p.server.output();
            writeFile(p.at("tone.wav"), toneImage());
            writeFile(p.at("tune.mid"), midiFile({{0, 0, 60, 0.0, 0.5}}));
            // Every slot's file and first-step file taken, some as a FIFO or a link into root's folder.
            ProgramResult planted =
                p.runAsNobody(std::string(plant) +
                              " && mkfifo /tmp/sound1.wav && ln -s /root/x /tmp/sound2.wav"
                              " && for n in 0 $(seq 3 127); do touch /tmp/sound$n.wav; done"
                              " && for n in $(seq 0 127); do touch /tmp/sound$n-first.wav; done");
            ASSERT_EQ(planted.status, 0) << planted.output;
            for (int slot : {0, 1, 2, 127}) {
                EXPECT_EQ(p.server.regs("/tmp/tone.wav " + std::to_string(slot) + " 0 1.0 0 0"),
                          "REGS " + std::to_string(slot) + " 1.500000")
                    << p.server.output();
            }
            // Two steps, the first one's file taken too.
            if (access("/usr/bin/fluidsynth", X_OK) == 0 &&
                access("/usr/share/sounds/sf2/TimGM6mb.sf2", R_OK) == 0) {
                std::string reply = p.server.regs("/tmp/tune.mid 5 0 0.2 0 0");
                EXPECT_EQ(reply.rfind("REGS 5 ", 0), 0u) << reply;
                EXPECT_NE(reply, "REGS 5 1.000000") << p.server.output();
            }
            EXPECT_EQ(p.server.quit(), 0);
            std::string out = p.server.output();
            std::string into = "this user's converted files go into ";
            size_t said = out.find(into);
            ASSERT_NE(said, std::string::npos) << out;
            said += into.size();
            std::string folder = out.substr(said, out.find(" instead", said) - said);
            EXPECT_EQ(folder.rfind("/tmp/sound-0-", 0), 0u) << folder;
            EXPECT_EQ(folder.size(), strlen("/tmp/sound-0-XXXXXX")) << folder;
            struct stat st;
            ASSERT_EQ(lstat(p.at(folder.substr(5)).c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(exists(p.at(folder.substr(5) + "/sound0.wav")));
            // Nobody's own files are left as they were.
            ASSERT_EQ(lstat(p.at("sound0-first.wav").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kSecondUser);
            ASSERT_EQ(lstat(p.at("sound-0").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kSecondUser);
        }
    }
}

// The run's own folder goes with the run when nothing is left in it: here the one conversion made there was
// ended at the size bound and removed.
TEST(HostileFiles, AnEmptyOwnFolderGoesWithTheRun) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    PrivateServer p;
    ASSERT_TRUE(p.start({"LAUNCH_FILE_LIMIT=1048576"})) << p.server.output();
    ProgramResult planted = p.runAsNobody("touch /tmp/sound7.wav && ln -s /dev/zero /tmp/x.ul");
    ASSERT_EQ(planted.status, 0) << planted.output;
    EXPECT_EQ(p.server.regs("/tmp/x.ul 7 0 1.0 0 0"), "REGS 7 1.000000");
    std::string out = p.server.output();
    std::string into = "this user's converted files go into ";
    size_t said = out.find(into);
    ASSERT_NE(said, std::string::npos) << out;
    said += into.size();
    std::string folder = out.substr(said, out.find(" instead", said) - said);
    ASSERT_EQ(folder.rfind("/tmp/sound-0-", 0), 0u) << folder;
    EXPECT_TRUE(exists(p.at(folder.substr(5)))) << "there while the server runs";
    EXPECT_EQ(p.server.quit(), 0);
    EXPECT_FALSE(exists(p.at(folder.substr(5)))) << "left behind empty";
}

// Skips where user nobody cannot run this build's server (a build tree in a folder only root may enter), as
// the second-user test does for its client.
#define SKIP_UNLESS_NOBODY_RUNS_THE_SERVER()                                                         \
    do {                                                                                             \
        ProgramResult probe = runProgram(                                                            \
            "/usr/sbin/runuser",                                                                     \
            {"runuser", "-u", "nobody", "--", "/usr/bin/test", "-x", SOUND_SERVER_PATH}, {}, 10000); \
        if (probe.status == -1 || !WIFEXITED(probe.status) || WEXITSTATUS(probe.status) != 0)        \
            GTEST_SKIP() << "user nobody cannot run the server from this build";                     \
    } while (0)

// A user whose umask leaves files read-only to the user still registers: the server sets its files' modes.
TEST(HostileFiles, ATightUmaskKeepsNoUserFromRegistering) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    SKIP_UNLESS_NOBODY_RUNS_THE_SERVER();
    PrivateServer p;
    ASSERT_TRUE(handQueuesToTheSecondUser(p.server));
    ASSERT_TRUE(p.start({"LAUNCH_USER=65534", "LAUNCH_UMASK=0277"})) << p.server.output();
    writeFile(p.at("tone.wav"), toneImage());
    chmod(p.at("tone.wav").c_str(), 0644);
    // Root's file at the slot's path sends the conversion into the user's own folder as well.
    writeFile(p.at("sound1.wav"), "");
    for (int slot : {0, 1}) {
        EXPECT_EQ(p.server.regs("/tmp/tone.wav " + std::to_string(slot) + " 0 1.0 0 0"),
                  "REGS " + std::to_string(slot) + " 1.500000")
            << p.server.output();
    }
    EXPECT_EQ(p.server.quit(), 0);
    struct stat st;
    ASSERT_EQ(lstat(p.at("sound0.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a server killed in a MIDI first step leaves, its own "-first.wav", goes with the slot's file at the
// next registration of that slot.
TEST(HostileFiles, LeftoverFirstStepFilesAreRemoved) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    PrivateServer p;
    ASSERT_TRUE(p.start()) << p.server.output();
    writeFile(p.at("tone.wav"), toneImage());
    writeFile(p.at("sound9-first.wav"), std::string(4096, 'x'));
    EXPECT_EQ(p.server.regs("/tmp/tone.wav 9 0 1.0 0 0"), "REGS 9 1.500000") << p.server.output();
    EXPECT_FALSE(exists(p.at("sound9-first.wav")));
    EXPECT_EQ(p.server.quit(), 0);
}

// A server that may not make another process just now (its user's process limit reached) answers that
// registration as failed, with why, and goes on; so does one whose converter cannot be executed.
TEST(HostileFiles, AConverterThatCannotStartCostsItsRegistrationAlone) {
    SKIP_UNLESS_ROOT_WITH_NAMESPACES();
    if (TEST_VALGRIND)
        GTEST_SKIP() << "memcheck itself needs processes of its own";
    SKIP_UNLESS_NOBODY_RUNS_THE_SERVER();
    PrivateServer p;
    ASSERT_TRUE(handQueuesToTheSecondUser(p.server));
    ASSERT_TRUE(p.start({"LAUNCH_USER=65534", "LAUNCH_NPROC=0", "ASAN_OPTIONS=detect_leaks=0"}))
        << p.server.output();
    writeFile(p.at("tone.wav"), toneImage());
    chmod(p.at("tone.wav").c_str(), 0644);
    for (int slot : {0, 1}) {
        EXPECT_EQ(p.server.regs("/tmp/tone.wav " + std::to_string(slot) + " 0 1.0 0 0"),
                  "REGS " + std::to_string(slot) + " 1.000000");
    }
    EXPECT_EQ(p.server.quit(), 0) << "the server went on";
    std::string out = p.server.output();
    std::string said =
        std::string("SoundServer:cannot start the converter /usr/bin/sox: ") + strerror(EAGAIN) + "\n";
    size_t first = out.find(said);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(said, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("fork: ") + strerror(EAGAIN) + "\n"), std::string::npos) << out;
}

}  // namespace
