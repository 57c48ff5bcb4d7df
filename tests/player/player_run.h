// Running sound_play in the tests; what it played is measured with capture_measure.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "capture_measure.h"
#include "sound_make.h"
#include "tone_measure.h"

struct PlayerResult {
    int status;  // exit status, -1 when it did not end in time or died by a signal
    std::string output;
};

// Runs the player with args; env entries replace inherited ones of the same name. With onTerminal its
// standard error is a pseudo-terminal, whose output is collected too.
PlayerResult runPlayer(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                       bool onTerminal = false, int timeoutMs = 60000);
// The same the live way, the player's default (the others add --exact: they look into that way's captures).
PlayerResult runPlayerLive(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// The same in the folder dir, where the player writes its default capture.
PlayerResult runPlayerIn(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& env);
// The same, sending SIGINT to the player's process group after interruptMs, as Ctrl-C on a terminal does.
PlayerResult runPlayerInterrupted(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                  int interruptMs);
// The same with another signal, sent to the whole group or (as kill does) to the player alone, afterMs after
// the start or, when converting is given, once a converter has that file among its arguments.
PlayerResult runPlayerSignalled(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                int signal, bool toGroup, int afterMs, const std::string& converting = "");

// Environment every player run gets: in the sanitizer build the preloaded libraries come before the runtime.
std::vector<std::string> playerEnv(std::vector<std::string> extra = {});
