// sound_play through a real sound server's OSS emulation: a private pulseaudio daemon with a pipe sink,
// the server started under the emulation library, and the tone found in what the sink wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "player_run.h"
#include "test_clock.h"
#include "test_support.h"

namespace {

const char* const pulsedsp = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";

struct PulseDaemon {
    TempDir dir;
    BackgroundProgram program;  // the daemon, its output in program.output()
    std::string socket, fifo;
    std::vector<std::string> env;

    // Starts the daemon on its own socket with the FIFO sink as default; false with why when it cannot.
    bool start(std::string* why) {
        socket = dir.file("native");
        fifo = dir.file("sink.fifo");
        mkdir(dir.file("home").c_str(), 0700);
        mkdir(dir.file("run").c_str(), 0700);
        std::string config = dir.file("daemon.pa");
        writeFile(config, "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n" +
                              "load-module module-pipe-sink sink_name=fifo file=" + fifo +
                              " format=s16le rate=22050 channels=2 use_system_clock_for_timing=yes\n" +
                              "set-default-sink fifo\n");
        env = {"HOME=" + dir.file("home"), "XDG_RUNTIME_DIR=" + dir.file("run"),
               "XDG_CONFIG_HOME=" + dir.file("home"), "PULSE_SERVER=unix:" + socket};
        if (access("/usr/bin/pulseaudio", X_OK) != 0) {
            *why = "/usr/bin/pulseaudio is not installed";
            return false;
        }
        std::vector<std::string> args = {"/usr/bin/pulseaudio", "-n",
                                         "-F" + config,         "--daemonize=no",
                                         "--exit-idle-time=-1", "--use-pid-file=no",
                                         "--realtime=no",       "--high-priority=no",
                                         "--log-target=stderr"};
        // Not through the OSS emulation the tests preload into the player.
        ProgramRun run{args[0], args, env};
        run.env.insert(run.env.begin(), "LD_PRELOAD");
        if (!program.start(run)) {
            *why = std::string("cannot start /usr/bin/pulseaudio: ") + strerror(errno);
            return false;
        }
        // Ready once pactl gets an answer on the socket.
        for (int attempt = 0; attempt < 100; attempt++) {
            if (!program.running()) {
                *why = "the daemon ended at once:\n" + program.output();
                return false;
            }
            std::vector<std::string> pactlEnv = env;
            if (runProgram("/usr/bin/pactl", {"pactl", "info"}, pactlEnv, 5000).status == 0)
                return access(fifo.c_str(), F_OK) == 0 || (*why = "no sink FIFO", false);
            sleepMs(100);
        }
        *why = "the daemon did not answer within 10 s:\n" + program.output();
        return false;
    }

    ~PulseDaemon() {
        if (program.running()) {
            kill(program.pid, SIGTERM);
            program.wait(60000);
        }
    }
};

TEST(PlayerPulse, ToneThroughTheRealSoundServerArrivesWholeAtItsFrequency) {
    if (access(pulsedsp, R_OK) != 0)
        GTEST_SKIP() << pulsedsp << " is not installed";
    PulseDaemon daemon;
    std::string why;
    if (!daemon.start(&why))
        GTEST_SKIP() << "no pulseaudio daemon could be started: " << why;

    // The reader runs before the player, so the sink never blocks nor drops what it plays.
    std::atomic<bool> stop{false};
    std::string sunk;
    int fifoFd = open(daemon.fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoFd, 0);
    std::thread reader([&] {
        char buffer[8192];
        while (!stop) {
            pollfd p = {fifoFd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = read(fifoFd, buffer, sizeof buffer);
                if (n > 0)
                    sunk.append(buffer, static_cast<size_t>(n));
            }
        }
    });

    TempDir dir;
    std::string tone = dir.file("tone.wav");
    ASSERT_TRUE(soxMake(tone, {"-r", "22050", "-c", "1", "-b", "16"},
                        {"synth", "1.5", "sine", "1000", "gain", "-12"}));
    // Without /dev/dsp the player finds the emulation and the daemon by itself.
    bool automatic = access("/dev/dsp", F_OK) != 0;
    std::vector<std::string> args = {"--quiet", tone};
    if (!automatic)
        args.insert(args.begin(), {"--output", "pulse"});
    std::vector<std::string> env = daemon.env;
    PlayerResult r = runPlayer(args, playerEnv(env));
    sleepMs(500);  // what the daemon still holds reaches the sink
    stop = true;
    reader.join();
    close(fifoFd);
    ASSERT_EQ(r.status, 0) << r.output;
    if (automatic) {
        EXPECT_NE(r.output.find("no /dev/dsp: playing through the sound server's OSS emulation"),
                  std::string::npos)
            << r.output;
    }

    Stereo s;
    s.rate = 22050;
    for (size_t i = 0; i + 3 < sunk.size(); i += 4) {
        auto sample = [&](size_t at) {
            return static_cast<int16_t>(static_cast<uint8_t>(sunk[at]) |
                                        (static_cast<uint8_t>(sunk[at + 1]) << 8));
        };
        s.left.push_back(sample(i) / 32768.0);
        s.right.push_back(sample(i + 2) / 32768.0);
    }
    size_t first, last;
    soundRegion(s, 0.02, &first, &last);
    ASSERT_LE(first, last) << "the sink wrote " << sunk.size() << " bytes and no tone\n" << r.output;
    EXPECT_NEAR((last - first + 1) / 22050.0, 1.5, 0.03)
        << "the tone from frame " << first << " to " << last << " of " << s.left.size();
    EXPECT_LE(longestQuiet(s, first, last, 0.03), 3u) << "a gap in the tone";
    EXPECT_NEAR(zeroCrossingHz(s.left, first, last, 22050), 1000, 10);
    EXPECT_NEAR(zeroCrossingHz(s.right, first, last, 22050), 1000, 10);
    double level = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(rms(s.left, first, last), level, level * 0.1);
}

}  // namespace
