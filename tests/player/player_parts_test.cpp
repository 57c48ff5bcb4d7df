// sound_play's parts in-process: the command line, the tracks made from files, and the sound server probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "player_options.h"
#include "player_output.h"
#include "player_scene.h"
#include "test_support.h"

namespace {

struct Parsed {
    OptionsResult result;
    PlayOptions options;
    std::string error;
};

Parsed parse(std::vector<std::string> args) {
    // The options keep pointers into argv, so every argument vector stays alive for the whole test.
    static std::deque<std::vector<std::string>> kept;
    args.insert(args.begin(), "sound_play");
    kept.push_back(args);
    std::vector<char*> argv;
    for (auto& a : kept.back())
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    char error[512];
    p.result =
        options_parse(static_cast<int>(kept.back().size()), argv.data(), &p.options, error, sizeof error);
    p.error = error;
    return p;
}

TEST(PlayerOptions, AcceptedCommandLines) {
    Parsed p = parse({"a.wav", "-a", "0.5", "--balance", "1", "-p", "2", "--loop", "b.ogg", "-d", "3.5"});
    ASSERT_EQ(p.result, optionsPlay) << p.error;
    EXPECT_FLOAT_EQ(p.options.amplitude, 0.5f);
    EXPECT_FLOAT_EQ(p.options.balance, 1.0f);
    EXPECT_FLOAT_EQ(p.options.pitch, 2.0f);
    EXPECT_EQ(p.options.loop, 1);
    EXPECT_DOUBLE_EQ(p.options.duration, 3.5);
    ASSERT_EQ(p.options.fileCount, 2);
    EXPECT_STREQ(p.options.files[0], "a.wav");
    EXPECT_STREQ(p.options.files[1], "b.ogg");
    EXPECT_EQ(p.options.output, outputAuto);

    Parsed defaults = parse({"x.wav"});
    ASSERT_EQ(defaults.result, optionsPlay);
    EXPECT_FLOAT_EQ(defaults.options.amplitude, 0.98f);
    EXPECT_FLOAT_EQ(defaults.options.balance, 0.5f);
    EXPECT_FLOAT_EQ(defaults.options.pitch, 1.0f);
    EXPECT_EQ(defaults.options.readyTimeoutMs, 5000);

    // After "--" even a name that looks like an option is a file.
    Parsed dashes = parse({"--", "-a", "--demo"});
    ASSERT_EQ(dashes.result, optionsPlay);
    ASSERT_EQ(dashes.options.fileCount, 2);
    EXPECT_STREQ(dashes.options.files[0], "-a");

    // A capture or a spectrogram plays into the stand-in.
    Parsed capture = parse({"--spectrogram", "s.png", "x.wav"});
    ASSERT_EQ(capture.result, optionsPlay);
    EXPECT_EQ(capture.options.output, outputCapture);
    EXPECT_STREQ(capture.options.spectrogramPath, "s.png");

    EXPECT_EQ(parse({"--demo", "-o", "pulse"}).options.output, outputPulse);
    EXPECT_EQ(parse({"--help"}).result, optionsDone);
}

TEST(PlayerOptions, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no sound file given"},
        {{"--demo", "x.wav"}, "takes no files"},
        {{"--volume", "1", "x.wav"}, "unknown option \"--volume\""},
        {{"x.wav", "-a"}, "-a needs a value"},
        {{"-a", "1.5", "x.wav"}, "-a 1.5 is outside 0..1"},
        {{"-b", "-0.1", "x.wav"}, "outside 0..1"},
        {{"-p", "0", "x.wav"}, "outside 0.01..100"},
        {{"-p", "2x", "x.wav"}, "needs a number, not \"2x\""},
        {{"-a", "nan", "x.wav"}, "needs a number"},
        {{"-d", "0", "x.wav"}, "outside"},
        {{"-o", "speakers", "x.wav"}, "auto, dsp, pulse or capture"},
        {{"-o", "dsp", "-c", "c.wav", "x.wav"}, "not --output dsp"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, optionsUsage) << c.message;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << "got: " << p.error;
    }
    std::vector<std::string> many(129, "x.wav");
    EXPECT_NE(parse(many).error.find("at most 128 files"), std::string::npos);
}

TEST(PlayerScene, FilesBecomeSlotsInOrderAndAwkwardNamesTravelAsLinks) {
    TempDir dir;
    std::string plain = dir.file("tone.wav");
    std::string blank = dir.file("my tone.ogg");
    writeFile(plain, "x");
    writeFile(blank, "y");
    TempDir work;
    Parsed p = parse({"--pan-sweep", plain, blank});
    ASSERT_EQ(p.result, optionsPlay);
    static PlayScene scene;
    char error[512];
    ASSERT_EQ(scene_from_files(&p.options, work.path.c_str(), &scene, error, sizeof error), 0) << error;
    ASSERT_EQ(scene.count, 2);
    EXPECT_EQ(scene.tracks[0].slot, 0);
    EXPECT_EQ(scene.tracks[1].slot, 1);
    EXPECT_EQ(std::string(scene.tracks[0].sent), plain);
    // The blank would end the name in the server: a link with a plain name and the same extension goes
    // instead.
    std::string link = scene.tracks[1].sent;
    EXPECT_EQ(link, work.file("sound1.ogg"));
    EXPECT_EQ(readFile(link), "y");
    EXPECT_EQ(std::string(scene.tracks[1].path), blank);
    // A sweep runs from the right (0) to the left (1) over the run.
    EXPECT_FLOAT_EQ(scene_balance(&scene.tracks[0], 0.0, 4.0), 0.0f);
    EXPECT_FLOAT_EQ(scene_balance(&scene.tracks[0], 1.0, 4.0), 0.25f);
    EXPECT_FLOAT_EQ(scene_balance(&scene.tracks[0], 9.0, 4.0), 1.0f);

    // The run lasts to the end of the longest file that does not loop.
    scene.tracks[0].usable = scene.tracks[1].usable = 1;
    scene.tracks[0].duration = 1.5;
    scene.tracks[1].duration = 2.5;
    EXPECT_DOUBLE_EQ(scene_length(&scene, 0.0), 2.5);
    EXPECT_DOUBLE_EQ(scene_length(&scene, 7.0), 7.0);
    scene.tracks[1].loop = 1;
    EXPECT_DOUBLE_EQ(scene_length(&scene, 0.0), 1.5);
    scene.tracks[0].loop = 1;
    EXPECT_DOUBLE_EQ(scene_length(&scene, 0.0), 0.0);
}

TEST(PlayerScene, PlayingTimeFollowsTheRateThePitchChose) {
    // The reply gives the converted file's own duration; at 22050 Hz it plays pitch times faster.
    const struct {
        float pitch;
        double seconds;
    } cases[] = {{1.0f, 2.0}, {1.01f, 2.0}, {0.98f, 2.0},
                 {2.0f, 1.0}, {0.5f, 4.0},  {0.3f, 2.0 * 73500 / 22050.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(scene_play_seconds(2.0, c.pitch), c.seconds) << c.pitch;
}

TEST(PlayerScene, MissingFileIsReportedBeforeAnythingElse) {
    TempDir dir, work;
    std::string present = dir.file("a.wav");
    writeFile(present, "x");
    Parsed p = parse({present, dir.file("missing.wav")});
    static PlayScene scene;
    char error[512];
    EXPECT_EQ(scene_from_files(&p.options, work.path.c_str(), &scene, error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "cannot read " + dir.file("missing.wav") + ": No such file or directory");
}

// A listening Unix socket for the probe to find, like a sound server's.
int listenOn(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> saved;
    void set(const char* name, const std::string& value) {
        const char* old = getenv(name);
        saved.push_back({name, old ? old : std::string("\x01")});
        setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto& s : saved) {
            if (s.second == "\x01")
                unsetenv(s.first.c_str());
            else
                setenv(s.first.c_str(), s.second.c_str(), 1);
        }
    }
};

TEST(PlayerOutput, SoundServerProbeConnectsToTheSocket) {
    TempDir dir;
    std::string socketPath = dir.file("native");
    EnvGuard env;
    env.set("PULSE_SERVER", "unix:" + socketPath);
    EXPECT_EQ(output_pulse_reachable(), 0) << "nothing listens yet";
    int fd = listenOn(socketPath);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(output_pulse_reachable(), 1);
    env.set("PULSE_SERVER", socketPath);
    EXPECT_EQ(output_pulse_reachable(), 1);
    close(fd);
    EXPECT_EQ(output_pulse_reachable(), 0) << "a socket file nobody listens on";

    // Without PULSE_SERVER the user's runtime folder is asked.
    unsetenv("PULSE_SERVER");
    mkdir(dir.file("pulse").c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", dir.path);
    int runtime = listenOn(dir.file("pulse/native"));
    ASSERT_GE(runtime, 0);
    EXPECT_EQ(output_pulse_reachable(), 1);
    close(runtime);
}

TEST(PlayerOutput, ServerGivenMustBeARunnableProgram) {
    Parsed p = parse({"--server", "/nonexistent/sound_server", "x.wav"});
    static PlayOutput output;
    char error[512];
    EXPECT_EQ(output_choose(&p.options, &output, error, sizeof error), -1);
    EXPECT_EQ(std::string(error),
              "cannot run the server /nonexistent/sound_server: No such file or directory");
}

}  // namespace
