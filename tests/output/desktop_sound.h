// A desktop's sound in the tests: a private pulseaudio (or pipewire) whose null sink plays in real time, a
// recorder of the sink's monitor and the tones it plays (capture_measure.h measures what it recorded).
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture_measure.h"
#include "sound_client.h"
#include "test_support.h"

// A desktop's sound server on its own runtime folder (its socket where clients look by default:
// run/pulse/native), with the null sink "desk" as default: pulseaudio itself, or pipewire with its session
// manager and pipewire-pulse on a private session bus.
enum class SoundServerKind { pulseaudio, pipewire };

struct PulseDaemon {
    TempDir dir;
    std::vector<std::unique_ptr<BackgroundProgram>> programs;  // in the order started
    std::string runtime = dir.file("run");
    std::string socket = runtime + "/pulse/native";
    // HOME, XDG_* (and the session bus for pipewire) of a desktop session served by this daemon.
    std::vector<std::string> env;
    // When set before start(): pulseaudio also serves on this TCP port of 127.0.0.1, to anyone there.
    int tcpPort = 0;
    // The null sink's rate (and so its monitor's), set before start().
    int sinkRate = 22050;
    // When set before start(): pulseaudio runs at a real-time priority, as a desktop's does (pipewire takes
    // one by itself), so that a loaded machine delays its sink no more than the programs it serves.
    bool realTime = false;

    // False, with why, when the daemon cannot run here.
    bool start(std::string* why, SoundServerKind kind = SoundServerKind::pulseaudio);
    ~PulseDaemon();

   private:
    bool launch(const std::vector<std::string>& argv, std::string* why);
    std::string logs() const;
    bool answers(std::string* why);
};

// parec on the sink's monitor at the sink's rate, 16-bit stereo. Here a monitor records nothing for about the
// first 2 s after the recorder starts: start() waits past that and plays a check tone through pacat, which
// the recording must hold before anything else is looked at.
struct MonitorRecorder {
    const PulseDaemon& daemon;
    TempDir dir;
    BackgroundProgram parec;  // the recording is its standard output

    explicit MonitorRecorder(const PulseDaemon& d) : daemon(d) {}
    bool start(std::string* why);
    // Stops the recorder after what is still on its way has arrived; the recording.
    Stereo stop();
};

// A quiet steady tone that pacat plays through the same sound server while a test's sound plays: what the
// path delivers of a stream of its own at each moment of the run, so that the server's sound is judged
// against it (a dip of both at once is the sound server's, not the program's). Far below the level that
// counts as sound in a recording, at a frequency of whole cycles in 20 ms that no test tone uses.
constexpr double kReferenceHz = 4000;
constexpr double kReferencePeak = 0.015;
struct ReferenceTone {
    const PulseDaemon& daemon;
    TempDir dir;
    BackgroundProgram pacat;

    explicit ReferenceTone(const PulseDaemon& d) : daemon(d) {}
    // Plays for at most seconds, until stop().
    bool start(double seconds, std::string* why);
    void stop();
};

// A port of 127.0.0.1 on which nothing listens just now.
int freeLocalPort();

// A socket that takes connections and never answers, as a sound server that stopped does: a local one at
// path, or a TCP one on 127.0.0.1 (its port then in port).
struct SilentListener {
    int fd = -1;
    int port = 0;
    bool listenLocal(const std::string& path);
    bool listenTcp();
    ~SilentListener();
};

// The check tone that MonitorRecorder plays: 0.3 s at 1000 Hz.
constexpr double kCheckSeconds = 0.3;
constexpr double kCheckHz = 1000;

// A 22050 Hz stereo WAV file of sines, one step after another (hz, seconds), at the given peak.
bool writeSteps(const std::string& path, const std::vector<std::pair<double, double>>& steps, double peak);

// In the sanitizer build a preloaded library comes before the sanitizer's runtime.
std::vector<std::string> withSanitizer(std::vector<std::string> env);

// A client that starts the server as a browser does: the Client_IPC word as argument 0, the session's
// environment and nothing preloaded.
struct BrowserClient {
    SoundClient client;
    TempDir dir;
    std::string outputPath = dir.file("server.out");
    BrowserClient() {
        client_init(&client);
    }
    ~BrowserClient() {
        client_close(&client);
    }
    BrowserClient(const BrowserClient&) = delete;
    BrowserClient& operator=(const BrowserClient&) = delete;
    bool start(const std::vector<std::string>& env, int readyMs = 30000);
    // Registers the tone, switches it on and refreshes it every 10 ms for seconds.
    void play(const std::string& tone, double seconds);
    // Where the library says the sound goes, with its detail.
    std::pair<int, std::string> soundOutput();
    std::string procFile(const char* name) const;
    // The exit code, -1000 - status for a signal.
    int quit();
};
