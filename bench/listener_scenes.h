// The scenes of the listener benchmark, written once over the few things a scene does to its sources, and
// played by a process of their own (so that its processor time is the client's alone).
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// What a scene does to its sources, for one way of playing.
struct Voices {
    std::function<bool(int source, const std::string& file, bool loop)> load;
    // gain: 1 plays the file at its own level, 0 silences it; pan: -1 left, 0 ahead, 1 right.
    std::function<void(int source, double gain, double pan)> level;
    std::function<void(int source, bool on)> turn;
    // The process that mixes apart from the scene's own (the sound server), -1 when there is none.
    std::function<pid_t()> mixer;
};

// The scenes in the order played; the first four are the ones heard through the device stand-in too.
extern const std::vector<std::string> kScenes;
constexpr int kSpectralScenes = 4;
// Events per latency scene, and sources and seconds of the processor-time scenes.
constexpr int kLatencyEvents = 10;
constexpr int kBusySources = 32;
constexpr double kBusySeconds = 20;

// The file each sound of the benchmark lies in, in dir.
std::string sceneFile(const std::string& dir, const std::string& sound);
// Writes every sound file into dir; false when one cannot be written.
bool sceneWriteFiles(const std::string& dir);

// Plays a scene, printing on standard output what a measure needs:
//   mark SCENE WHAT NS     a moment on CLOCK_MONOTONIC (WHAT: on, begin, end, event)
//   cpu SCENE CLIENT SERVER DAEMON   processor seconds of each over the scene's measured stretch (-1: none)
//   stream SCENE TEXT      what the sound daemon says of the scene's stream
// daemonPid: the sound daemon's process, or -1. False when a source could not be loaded.
bool scenePlay(const std::string& scene, Voices& v, const std::string& dir, pid_t daemonPid);

// Processor seconds (user + system) of a process from /proc, -1 when it is gone.
double sceneProcessSeconds(pid_t pid);
