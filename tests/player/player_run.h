// Running sound_play in the tests, and measuring what it played into a capture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tone_measure.h"

struct PlayerResult {
    int status;  // exit status, -1 when it did not end in time or died by a signal
    std::string output;
};

// Runs the player with args; env entries replace inherited ones of the same name. With onTerminal its
// standard error is a pseudo-terminal, whose output is collected too.
PlayerResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       bool onTerminal = false, int timeoutMs = 60000);
// The same in the folder dir, where the player writes its default capture.
PlayerResult runPlayerIn(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);
// The same, sending SIGINT to the player's process group after interruptMs, as Ctrl-C on a terminal does.
PlayerResult runPlayerInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  int interruptMs);
// The same with another signal, sent to the whole group or (as kill does) to the player alone.
PlayerResult runPlayerSignalled(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                int signal, bool toGroup, int afterMs);

// Environment every player run gets: in the sanitizer build the preloaded libraries come before the runtime.
std::vector<std::string> playerEnv(std::vector<std::string> extra = {});

// Makes a file with sox: "sox -n [format...] path synth..." ; false on failure.
bool soxMake(const std::string& path, const std::vector<std::string>& format,
             const std::vector<std::string>& effects);

struct Stereo {
    std::vector<double> left, right;  // samples / 32768
    int rate = 0;
};
Stereo loadCapture(const std::string& path);
// Frames [first, last] where either channel exceeds the level; first > last when there is none.
void soundRegion(const Stereo& s, double level, size_t* first, size_t* last);
double rms(const std::vector<double>& x, size_t from, size_t to);
// Crossings of zero upwards per second over [from, to).
double zeroCrossingHz(const std::vector<double>& x, size_t from, size_t to, int rate);
// Longest run of frames in [from, to) where both channels stay under level.
size_t longestQuiet(const Stereo& s, size_t from, size_t to, double level);
