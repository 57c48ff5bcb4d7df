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
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, envp.data(), logPath.c_str()};
    return client_open(&client, &start, 20000) == 0;
}

int ClientServerRun::underruns() const {
    int n = 0;
    for (const auto& line : dspStandinLog(standinLogPath))
        if (line.rfind("underrun", 0) == 0)
            n++;
    return n;
}

bool clientMakeSound(const std::string& path, const std::vector<std::string>& synth, int rate) {
    std::vector<std::string> argv = {"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path};
    argv.insert(argv.end(), synth.begin(), synth.end());
    ProgramResult r = runProgram("/usr/bin/sox", argv);
    return r.status == 0;
}

void clientCaptureChannels(const std::string& path, std::vector<double>* left, std::vector<double>* right) {
    DspCapture c = readDspCapture(path);
    left->clear();
    right->clear();
    for (size_t i = 0; c.valid && i + 1 < c.samples.size(); i += 2) {
        left->push_back(c.samples[i]);
        right->push_back(c.samples[i + 1]);
    }
}
