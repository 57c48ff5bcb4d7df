// The sound server's side of the listener benchmark: one client of the library per scene, its output clock
// running as a browser's does, the levels sent as a browser sends them.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "dsp_standin_env.h"
#include "listener_players.h"
#include "sound_client.h"

namespace {

SoundClient client;
bool opened = false;

float amplitudeFor(double gain) {
    // The gain law g = 0.02 / (1 - amplitude): 0.98 plays the file at its own level.
    if (gain <= 0)
        return 0;
    return static_cast<float>(std::clamp(1 - 0.02 / gain, 0.0, 0.98));
}

}  // namespace

bool libraryOpen(bool exact, const std::string& capture, std::string* why) {
    client_init(&client);
    std::vector<std::string> env;
    if (!capture.empty())
        env = dspStandinEnv(capture, capture + ".log");
    std::vector<const char*> envp;
    for (const auto& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart start{LISTENER_SERVER_PATH, nullptr, envp.data(), nullptr, exact ? 1 : 0};
    if (client_open(&client, &start, 30000) != 0 || client_clock_start(&client, 0) != 0) {
        *why = client.error;
        client_close(&client);
        return false;
    }
    opened = true;
    return true;
}

Voices libraryVoices() {
    Voices v;
    v.load = [](int source, const std::string& file, bool loop) {
        if (client_register(&client, source, file.c_str(), loop ? 1 : 0, 1.0f, 60000, nullptr) == 0)
            return true;
        fprintf(stderr, "cannot register %s: %s\n", file.c_str(), client.error);
        return false;
    };
    v.level = [](int source, double gain, double pan) {
        // Balance 1 is the left alone, 0 the right alone.
        client_set_amplitude(&client, source, amplitudeFor(gain), static_cast<float>((1 - pan) / 2));
    };
    v.turn = [](int source, bool on) { client_switch(&client, source, on ? 1 : 0); };
    v.mixer = [] { return client.serverPid; };
    return v;
}

void libraryClose() {
    if (opened)
        client_close(&client);
    opened = false;
}
