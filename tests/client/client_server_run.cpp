// The client tests' server: started with client_open on the device stand-in.
#include "client_server_run.h"

#include "dsp_standin_env.h"

ClientServerRun::ClientServerRun() {
    client_init(&client);
}

ClientServerRun::~ClientServerRun() {
    client_close(&client);
}

bool ClientServerRun::open(const std::vector<std::string>& standinExtra) {
    env = dspStandinEnv(capturePath, standinLogPath, standinExtra);
    std::vector<const char*> envp;
    for (const auto& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, envp.data(), logPath.c_str(), exact};
    return client_open(&client, &start, 20000) == 0;
}

int ClientServerRun::underruns() const {
    int n = 0;
    for (const auto& line : dspStandinLog(standinLogPath))
        if (line.rfind("underrun", 0) == 0)
            n++;
    return n;
}
