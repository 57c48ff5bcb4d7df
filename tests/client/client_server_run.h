// A server started through the library's own one-call start, on the device stand-in (what it played is
// measured with capture_measure.h, the sounds made with sound_make.h).
#pragma once
#include <string>
#include <vector>

#include "capture_measure.h"
#include "sound_client.h"
#include "sound_make.h"
#include "test_support.h"

struct ClientServerRun {
    SoundClient client;
    TempDir dir;
    std::string logPath = dir.file("server.log");
    std::string capturePath = dir.file("capture.wav");
    std::string standinLogPath = dir.file("dsp.log");
    std::vector<std::string> env;
    // 1: the exact way, whose blocks, hundredths and pacing most of the library's tests look into; 0: live.
    int exact = 1;

    ClientServerRun();
    ~ClientServerRun();
    ClientServerRun(const ClientServerRun&) = delete;
    ClientServerRun& operator=(const ClientServerRun&) = delete;

    // client_open with the test's server on the stand-in; false with client.error.
    bool open(const std::vector<std::string>& standinExtra = {});
    // Underruns the stand-in logged.
    int underruns() const;
    // Frames the device has taken into the capture so far (it grows at the device's own pace).
    size_t capturedFrames() const;
    // Waits until the capture holds at least frames frames or timeoutMs passed; true when it does.
    bool waitForCapture(size_t frames, int timeoutMs) const;
};
