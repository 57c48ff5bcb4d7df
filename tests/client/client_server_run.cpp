// The client tests' server: started with client_open on the device stand-in.
#include "client_server_run.h"

#include <sys/stat.h>
#include <time.h>

#include "dsp_standin_env.h"

ClientServerRun::ClientServerRun() {
    // Done here so that the destructor's client_close gets an initialised struct even when open
    // was never called or failed.
    client_init(&client);
}

ClientServerRun::~ClientServerRun() {
    client_close(&client);
}

bool ClientServerRun::open(const std::vector<std::string>& standinExtra) {
    env = dspStandinEnv(capturePath, standinLogPath, standinExtra);
    // The pointers lead into the strings of env, a member, so env must not change until
    // client_open has returned; a null pointer ends the list.
    std::vector<const char*> envp;
    for (const auto& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    SoundClientStart start{SOUND_SERVER_PATH, nullptr, envp.data(), logPath.c_str(), exact};
    return client_open(&client, &start, 20000) == 0;
}

size_t ClientServerRun::capturedFrames() const {
    struct stat st;
    // The stand-in writes a 44-byte header, then 16-bit stereo frames as the device takes them.
    if (stat(capturePath.c_str(), &st) != 0 || st.st_size < 44)
        return 0;
    // Two channels of 2 bytes make 4 bytes a frame: a file of 444 bytes holds 100 frames, and a
    // frame only partly written is not counted.
    return (size_t)(st.st_size - 44) / 4;
}

bool ClientServerRun::waitForCapture(size_t frames, int timeoutMs) const {
    timespec step{0, 5 * 1000000L};
    for (int waited = 0; capturedFrames() < frames; waited += 5) {
        if (waited >= timeoutMs)
            return false;
        nanosleep(&step, nullptr);
    }
    return true;
}

int ClientServerRun::underruns() const {
    int n = 0;
    for (const auto& line : dspStandinLog(standinLogPath))
        if (line.rfind("underrun", 0) == 0)
            n++;
    return n;
}
