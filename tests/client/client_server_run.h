// A server started through the library's own one-call start, on the device stand-in, with the sound files
// the client tests register.
#pragma once
#include <string>
#include <vector>

#include "sound_client.h"
#include "test_support.h"

struct ClientServerRun {
    SoundClient client;
    TempDir dir;
    std::string logPath = dir.file("server.log");
    std::string capturePath = dir.file("capture.wav");
    std::string standinLogPath = dir.file("dsp.log");
    std::vector<std::string> env;

    ClientServerRun();
    ~ClientServerRun();
    ClientServerRun(const ClientServerRun&) = delete;
    ClientServerRun& operator=(const ClientServerRun&) = delete;

    // client_open with the test's server on the stand-in; false with client.error.
    bool open(const std::vector<std::string>& standinExtra = {});
    // Underruns the stand-in logged.
    int underruns() const;
};

// A mono 16-bit file made by sox: synth arguments after the output name. False when sox fails.
bool clientMakeSound(const std::string& path, const std::vector<std::string>& synth, int rate = 22050);
// The left and right channels of the stand-in's capture, as doubles.
void clientCaptureChannels(const std::string& path, std::vector<double>* left, std::vector<double>* right);
