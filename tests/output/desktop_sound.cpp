// A desktop's sound in the tests: a private pulseaudio daemon (or pipewire) with a null sink that plays in
// real time, a recorder of its monitor started ahead and checked with a tone, and finding stretches of sound.
#include "desktop_sound.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_clock.h"
#include "wav_writer.h"

namespace {

// A desktop session's programs: its own settings, no preload and no sound server named by hand.
EnvChanges desktopEnv(const std::vector<std::string>& env) {
    EnvChanges changes = {"LD_PRELOAD", "PULSE_SERVER"};
    changes.insert(changes.end(), env.begin(), env.end());
    return changes;
}

}  // namespace

// The program joins the list before it is started, so answers() and the destructor go through it
// like the others. argv[0] is both the path to run and the first argument. After a failure the
// entry stays in the list.
bool PulseDaemon::launch(const std::vector<std::string>& argv, std::string* why) {
    programs.push_back(std::make_unique<BackgroundProgram>());
    if (programs.back()->start({argv[0], argv, desktopEnv(env)}))
        return true;
    *why = "cannot start " + argv[0] + ": " + strerror(errno);
    return false;
}

std::string PulseDaemon::logs() const {
    std::string text;
    for (const auto& program : programs)
        text += program->output();
    return text;
}

// Tries pactl until it gets a reply. Before each try it looks at every program launched so far, so
// a daemon that died is reported with its output at once and not after all the tries. The pauses
// alone make 100 x 100 ms = 10 s.
bool PulseDaemon::answers(std::string* why) {
    for (int attempt = 0; attempt < 100; attempt++) {
        for (const auto& program : programs) {
            if (!program->running()) {
                *why = "a daemon ended at once:\n" + logs();
                return false;
            }
        }
        if (runProgram("/usr/bin/pactl", {"pactl", "info"}, desktopEnv(env), 5000).status == 0)
            return true;
        sleepMs(100);
    }
    *why = "the daemon did not answer within 10 s:\n" + logs();
    return false;
}

// tcpPort, realTime and, for the sink, sinkRate are read only here, so changing them afterwards
// does not reach the running daemon. env is filled before the first launch because launch() and
// each pactl run build their environment from it.
bool PulseDaemon::start(std::string* why, SoundServerKind kind) {
    const char* const needed[] = {"/usr/bin/pactl", "/usr/bin/parec", "/usr/bin/pacat"};
    for (const char* program : needed) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is not installed (package pulseaudio-utils)";
            return false;
        }
    }
    mkdir(dir.file("home").c_str(), 0700);
    // mkdir makes one level at a time, so the runtime folder comes before its pulse subfolder,
    // where the socket goes.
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
        // Port 0 leaves the TCP line out of the script; 5000 would give "port=5000" on the
        // loopback address.
        std::string tcp = tcpPort == 0 ? std::string()
                                       : "load-module module-native-protocol-tcp listen=127.0.0.1 port=" +
                                             std::to_string(tcpPort) + " auth-anonymous=1\n";
        // With -n pulseaudio skips its default script, so these lines are all it loads. The sink
        // has to be loaded before the line that makes it the default by name.
        writeFile(config, "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket + "\n" +
                              tcp +
                              "load-module module-null-sink sink_name=desk rate=" + std::to_string(sinkRate) +
                              " channels=2 format=s16le\n" + "set-default-sink desk\n");
        // --daemonize=no keeps the daemon our direct child, so that running(), the signals and the
        // wait in the destructor reach it. An idle time of -1 stops it from quitting while no
        // client is connected.
        return launch({"/usr/bin/pulseaudio", "-n", "-F" + config, "--daemonize=no", "--exit-idle-time=-1",
                       "--use-pid-file=no", realTime ? "--realtime=yes" : "--realtime=no",
                       realTime ? "--high-priority=yes" : "--high-priority=no", "--log-target=stderr"},
                      why) &&
               answers(why);
    }
    // The session manager links the streams to the sink; it needs a session bus.
    const char* const parts[] = {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                 "/usr/bin/pipewire-pulse"};
    // All parts are looked for before the first is launched, so a missing one is named without
    // leaving half a session running.
    for (const char* part : parts) {
        if (access(part, X_OK) != 0) {
            *why = std::string(part) + " is not installed";
            return false;
        }
    }
    // The bus gets a path chosen here, so its address is known without reading it from the
    // daemon's output.
    std::string bus = "unix:path=" + dir.file("bus");
    if (!launch({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, why))
        return false;
    // Added after the bus daemon is launched and before the programs that connect to it, which get
    // it through desktopEnv(env).
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    // Waits up to 100 x 20 ms = 2 s for the bus socket to appear. Running out of tries is no error
    // here: the launches go ahead.
    for (int attempt = 0; attempt < 100 && access(dir.file("bus").c_str(), F_OK) != 0; attempt++)
        sleepMs(20);
    // pipewire goes first because the session manager and pipewire-pulse are its clients. The
    // chain stops at the first failure, whose reason is then in why.
    if (!launch({"/usr/bin/pipewire"}, why) || !launch({"/usr/bin/wireplumber"}, why) ||
        !launch({"/usr/bin/pipewire-pulse"}, why) || !answers(why))
        return false;
    // Right after pipewire-pulse answers, a busy machine's load was once refused ("Not supported"): it is
    // asked again for up to 5 s.
    ProgramResult loaded;
    for (int attempt = 0; attempt < 50; attempt++) {
        loaded = runProgram("/usr/bin/pactl",
                            {"pactl", "load-module", "module-null-sink", "sink_name=desk",
                             "rate=" + std::to_string(sinkRate), "channels=2"},
                            desktopEnv(env));
        if (loaded.status == 0)
            break;
        sleepMs(100);
    }
    // Runs even when every load failed; the message then joins the output of the last load with
    // that of this command.
    ProgramResult chosen =
        runProgram("/usr/bin/pactl", {"pactl", "set-default-sink", "desk"}, desktopEnv(env));
    if (loaded.status != 0 || chosen.status != 0) {
        *why = "no null sink: " + loaded.output + chosen.output;
        return false;
    }
    return true;
}

// Reads back the port the kernel gave the socket, in host byte order; 0 stands for failure, which
// is never a bound port.
static int localPortOf(int fd) {
    sockaddr_in address;
    socklen_t size = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
}

// The port stays 0 from the memset, which asks the kernel for a free one; localPortOf() then tells
// which.
static bool bindLocalTcp(int fd) {
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The socket is closed before returning, so the port is free but not reserved. On failure it gives
// 0, which PulseDaemon::tcpPort takes as no TCP at all.
int freeLocalPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = fd >= 0 && bindLocalTcp(fd) ? localPortOf(fd) : 0;
    if (fd >= 0)
        close(fd);
    return port;
}

bool SilentListener::listenLocal(const std::string& path) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path must leave room for a terminating null: with the 108 bytes of Linux the longest
    // accepted is 107. The memset above supplies that null, as the copy leaves it out.
    if (path.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path.c_str(), path.size());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing ever calls accept: the kernel completes connections into the backlog of 16, so
    // clients connect and then wait. bind fails if path already exists. After a failure fd stays
    // set and the destructor closes it.
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           listen(fd, 16) == 0;
}

// An object holds one socket in fd, so call one of the two listen methods, once.
bool SilentListener::listenTcp() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !bindLocalTcp(fd) || listen(fd, 16) != 0)
        return false;
    port = localPortOf(fd);
    return port != 0;
}

SilentListener::~SilentListener() {
    if (fd >= 0)
        close(fd);
}

PulseDaemon::~PulseDaemon() {
    // Each ends by its own shutdown, the last started first.
    while (!programs.empty()) {
        if (programs.back()->running()) {
            // A stopped process keeps SIGTERM pending and acts on it only once continued, hence
            // SIGCONT second.
            kill(programs.back()->pid, SIGTERM);
            // A test may have stopped it.
            kill(programs.back()->pid, SIGCONT);
            // Waiting before the next one is signalled lets pipewire-pulse, for instance, finish
            // while pipewire and the bus are still there.
            programs.back()->wait(10000);
        }
        programs.pop_back();
    }
}

// The order matters: recorder first, then the wait, then the check tone, then a gap. A true result
// means pacat played the tone, not that the recording holds it; the test has to look for it.
bool MonitorRecorder::start(std::string* why) {
    std::vector<std::string> argv = {"/usr/bin/parec",   "--device=desk.monitor",
                                     "--format=s16le",   "--rate=" + std::to_string(daemon.sinkRate),
                                     "--channels=2",     "--raw",
                                     "--latency-msec=20"};
    ProgramRun run{argv[0], argv, desktopEnv(daemon.env)};
    // Standard output carries raw samples, so a message of parec mixed into it would be read as
    // sound and could shift the samples after it.
    run.separateStderr = true;
    if (!parec.start(run)) {
        *why = std::string("cannot start parec: ") + strerror(errno);
        return false;
    }
    sleepMs(2500);
    std::string check = dir.file("check.wav");
    if (!writeSteps(check, {{kCheckHz, kCheckSeconds}}, 0.5)) {
        *why = "cannot write the check tone";
        return false;
    }
    ProgramResult played =
        runProgram("/usr/bin/pacat", {"pacat", "--latency-msec=20", "--file-format=wav", check},
                   desktopEnv(daemon.env), 20000);
    if (played.status != 0) {
        *why = "pacat could not play the check tone: " + played.output;
        return false;
    }
    // Apart from what is played next, also when that starts at once.
    sleepMs(500);
    return true;
}

Stereo MonitorRecorder::stop() {
    sleepMs(500);
    parec.interrupt();
    parec.wait(10000);
    // Raw output has no header, so the rate comes from the daemon, the same value that parec was
    // given.
    return stereoOfBytes(parec.output(), daemon.sinkRate);
}

// Returns while pacat is still playing. The length of the file limits the tone, and the file lives
// in this object's folder, so keep the object until stop().
bool ReferenceTone::start(double seconds, std::string* why) {
    std::string file = dir.file("reference.wav");
    if (!writeSteps(file, {{kReferenceHz, seconds}}, kReferencePeak)) {
        *why = "cannot write the reference tone";
        return false;
    }
    // The check tone's latency: a queue as short as a program's that plays live.
    std::vector<std::string> argv = {"/usr/bin/pacat", "--latency-msec=20", "--file-format=wav", file};
    if (!pacat.start({argv[0], argv, desktopEnv(daemon.env)})) {
        *why = std::string("cannot start pacat: ") + strerror(errno);
        return false;
    }
    return true;
}

void ReferenceTone::stop() {
    // The tone may have run out by itself; then there is nothing to interrupt, only the end to
    // collect.
    if (pacat.running())
        pacat.interrupt();
    pacat.wait(10000);
}

// The phase runs on from one step to the next, so a change of frequency makes no jump in the wave.
// A step at 0 Hz holds the last phase: silence if it comes first, otherwise a constant level.
bool writeSteps(const std::string& path, const std::vector<std::pair<double, double>>& steps, double peak) {
    std::vector<int16_t> samples;
    double phase = 0;
    for (const auto& step : steps) {
        // Rounded to whole frames: the check tone's 0.3 s gives 6615.
        int frames = static_cast<int>(std::lround(step.second * 22050));
        for (int i = 0; i < frames; i++) {
            // A peak of at most 1 keeps the value within 16 bits; the reference tone's 0.015 stays
            // within 492.
            int16_t v = static_cast<int16_t>(std::lround(peak * 32767 * std::sin(phase)));
            samples.push_back(v);
            samples.push_back(v);
            phase += 2 * M_PI * step.first / 22050;
        }
    }
    return writeWav16Stereo(path, samples);
}

std::vector<std::string> withSanitizer(std::vector<std::string> env) {
    if (TEST_SANITIZED) {
        const char* asan = getenv("ASAN_OPTIONS");
        // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
        env.push_back("ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) +
                      "verify_asan_link_order=0");
    }
    return env;
}

bool BrowserClient::start(const std::vector<std::string>& env, int readyMs) {
    std::vector<std::string> full = withSanitizer(env);
    std::vector<const char*> envp;
    // envp only points into full, so full must stay unchanged until the server has been started.
    for (const auto& e : full)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart s{SOUND_SERVER_PATH, nullptr, envp.data(), outputPath.c_str(), 1};
    return client_create_queues(&client, 0) == 0 && client_start_server(&client, &s) == 0 &&
           client_wait_ready(&client, readyMs) == 0;
}

// A failed ASSERT leaves only this method, so a caller that must not go on has to check for the
// failure itself. The tone is still switched on when it returns.
void BrowserClient::play(const std::string& tone, double seconds) {
    ASSERT_EQ(client_send(&client, ("REGS " + tone + " 0 0 1.0 0 0").c_str()), 0);
    char reply[256];
    ASSERT_GE(client_receive(&client, reply, sizeof reply, 30000), 0) << client.error;
    ASSERT_STREQ(reply, "REGS 0 1.500000");
    ASSERT_EQ(client_send(&client, "ACTV 0 1"), 0);
    // One message per 10 ms: 2 s sends 200, and 0.255 s sends 26, since a started step counts
    // whole. The sending time comes on top of the pauses.
    for (int step = 0; step < seconds * 100; step++) {
        ASSERT_EQ(client_send(&client, "AMPL 0 0.98 0.5 0"), 0);
        usleep(10000);
    }
}

std::pair<int, std::string> BrowserClient::soundOutput() {
    char detail[1024];
    int where = client_sound_output(&client, detail, sizeof detail);
    return {where, detail};
}

std::string BrowserClient::procFile(const char* name) const {
    return readFile("/proc/" + std::to_string(client.serverPid) + "/" + name);
}

int BrowserClient::quit() {
    int status = client_quit(&client, 20000);
    // An exit code of 3 gives 3; death by signal 9 gives -1009, and by signal 11 with a core dump
    // (status 139) -1139, so the two kinds cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}
