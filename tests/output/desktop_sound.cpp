// A desktop's sound in the tests: a private pulseaudio daemon with a null sink that plays in real time, a
// recorder of its monitor started ahead and checked with a tone, and finding stretches of sound.
#include "desktop_sound.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wav_writer.h"

extern char** environ;

namespace {

// Starts program with the test's environment less any preload, plus env, its output into outPath.
pid_t desktopSpawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = name == "LD_PRELOAD=" || name == "PULSE_SERVER=";
        for (const auto& x : env)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced)
            envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    close(err);
    return pid;
}

void desktopEnd(pid_t* pid, int signal) {
    if (*pid <= 0)
        return;
    kill(*pid, signal);
    int status;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

}  // namespace

bool PulseDaemon::answers(std::string* why) {
    for (int attempt = 0; attempt < 100; attempt++) {
        for (size_t i = 0; i < pids.size(); i++) {
            int status;
            if (waitpid(pids[i], &status, WNOHANG) == pids[i]) {
                pids.erase(pids.begin() + static_cast<long>(i));
                *why = "a daemon ended at once:\n" + readFile(log);
                return false;
            }
        }
        if (runProgram("/usr/bin/pactl", {"pactl", "info"}, env, 5000).status == 0)
            return true;
        usleep(100000);
    }
    *why = "the daemon did not answer within 10 s:\n" + readFile(log);
    return false;
}

bool PulseDaemon::start(std::string* why, SoundServerKind kind) {
    const char* const needed[] = {"/usr/bin/pactl", "/usr/bin/parec", "/usr/bin/pacat"};
    for (const char* program : needed) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is not installed (package pulseaudio-utils)";
            return false;
        }
    }
    mkdir(dir.file("home").c_str(), 0700);
    mkdir(runtime.c_str(), 0700);
    mkdir((runtime + "/pulse").c_str(), 0700);
    env = {"HOME=" + dir.file("home"), "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + dir.file("home"),
           "XDG_STATE_HOME=" + dir.file("home")};
    if (kind == SoundServerKind::pulseaudio) {
        if (access("/usr/bin/pulseaudio", X_OK) != 0) {
            *why = "/usr/bin/pulseaudio is not installed";
            return false;
        }
        std::string config = dir.file("daemon.pa");
        writeFile(config,
                  "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n" +
                      "load-module module-null-sink sink_name=desk rate=22050 channels=2 format=s16le\n" +
                      "set-default-sink desk\n");
        pids.push_back(
            desktopSpawn({"/usr/bin/pulseaudio", "-n", "-F" + config, "--daemonize=no", "--exit-idle-time=-1",
                          "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                         env, log, log));
        return answers(why);
    }
    // The session manager links the streams to the sink; it needs a session bus.
    const char* const programs[] = {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                    "/usr/bin/pipewire-pulse"};
    for (const char* program : programs) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is not installed";
            return false;
        }
    }
    std::string bus = "unix:path=" + dir.file("bus");
    pids.push_back(desktopSpawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, env, log, log));
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    for (int attempt = 0; attempt < 100 && access(dir.file("bus").c_str(), F_OK) != 0; attempt++)
        usleep(20000);
    pids.push_back(desktopSpawn({"/usr/bin/pipewire"}, env, log, log));
    pids.push_back(desktopSpawn({"/usr/bin/wireplumber"}, env, log, log));
    pids.push_back(desktopSpawn({"/usr/bin/pipewire-pulse"}, env, log, log));
    if (!answers(why))
        return false;
    ProgramResult loaded = runProgram(
        "/usr/bin/pactl",
        {"pactl", "load-module", "module-null-sink", "sink_name=desk", "rate=22050", "channels=2"}, env);
    ProgramResult chosen = runProgram("/usr/bin/pactl", {"pactl", "set-default-sink", "desk"}, env);
    if (loaded.status != 0 || chosen.status != 0) {
        *why = "no null sink: " + loaded.output + chosen.output;
        return false;
    }
    return true;
}

PulseDaemon::~PulseDaemon() {
    while (!pids.empty()) {
        desktopEnd(&pids.back(), SIGTERM);
        pids.pop_back();
    }
}

bool MonitorRecorder::start(std::string* why) {
    pid = desktopSpawn({"/usr/bin/parec", "--device=desk.monitor", "--format=s16le", "--rate=22050",
                        "--channels=2", "--raw", "--latency-msec=20"},
                       daemon.env, raw, dir.file("parec.log"));
    usleep(2500000);
    std::string check = dir.file("check.wav");
    if (!writeSteps(check, {{kCheckHz, kCheckSeconds}}, 0.5)) {
        *why = "cannot write the check tone";
        return false;
    }
    ProgramResult played = runProgram(
        "/usr/bin/pacat", {"pacat", "--latency-msec=20", "--file-format=wav", check}, daemon.env, 20000);
    if (played.status != 0) {
        *why = "pacat could not play the check tone: " + played.output;
        return false;
    }
    // Apart from what is played next, also when that starts at once.
    usleep(500000);
    return true;
}

std::vector<short> MonitorRecorder::stop() {
    usleep(500000);
    desktopEnd(&pid, SIGINT);
    std::string bytes = readFile(raw);
    std::vector<short> frames(bytes.size() / 4 * 2);
    memcpy(frames.data(), bytes.data(), frames.size() * sizeof(short));
    return frames;
}

MonitorRecorder::~MonitorRecorder() {
    desktopEnd(&pid, SIGINT);
}

bool writeSteps(const std::string& path, const std::vector<std::pair<double, double>>& steps, double peak) {
    std::vector<int16_t> samples;
    double phase = 0;
    for (const auto& step : steps) {
        int frames = static_cast<int>(std::lround(step.second * 22050));
        for (int i = 0; i < frames; i++) {
            int16_t v = static_cast<int16_t>(std::lround(peak * 32767 * std::sin(phase)));
            samples.push_back(v);
            samples.push_back(v);
            phase += 2 * M_PI * step.first / 22050;
        }
    }
    return writeWav16Stereo(path, samples);
}

std::vector<Stretch> soundStretches(const std::vector<short>& frames, double level, size_t splitFrames) {
    std::vector<Stretch> stretches;
    int threshold = static_cast<int>(level * 32768);
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        if (std::abs(frames[f]) <= threshold && std::abs(frames[f + 1]) <= threshold)
            continue;
        size_t frame = f / 2;
        if (!stretches.empty() && frame - stretches.back().last <= splitFrames)
            stretches.back().last = frame;
        else
            stretches.push_back({frame, frame});
    }
    return stretches;
}

size_t longestQuiet(const std::vector<short>& frames, size_t from, size_t to, double level) {
    int threshold = static_cast<int>(level * 32768);
    size_t longest = 0, run = 0;
    for (size_t frame = from; frame <= to && 2 * frame + 1 < frames.size(); frame++) {
        bool quiet = std::abs(frames[2 * frame]) <= threshold && std::abs(frames[2 * frame + 1]) <= threshold;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::vector<double> channelOf(const std::vector<short>& frames, int channel) {
    std::vector<double> x;
    for (size_t f = static_cast<size_t>(channel); f < frames.size(); f += 2)
        x.push_back(frames[f] / 32768.0);
    return x;
}

std::string describeStretches(const std::vector<Stretch>& stretches) {
    std::string text;
    char line[96];
    for (const auto& s : stretches) {
        snprintf(line, sizeof line, " [%.3f s, %.3f s long]", s.first / 22050.0,
                 (s.last - s.first + 1) / 22050.0);
        text += line;
    }
    return text.empty() ? " none" : text;
}
