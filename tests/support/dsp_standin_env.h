// Running programs on the "/dev/dsp" stand-in: the environment it needs, and reading back its log and
// capture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// "NAME=value" entries that preload the stand-in and keep the server on the device file, with its capture
// file and request log at the given paths (empty: none), followed by any further DSP_STANDIN_* settings in
// extra. In the sanitizer build they also let the address sanitizer run behind a preloaded library.
std::vector<std::string> dspStandinEnv(const std::string& capturePath, const std::string& logPath,
                                       const std::vector<std::string>& extra = {});

// The lines of the stand-in's log (empty when the device was never opened).
std::vector<std::string> dspStandinLog(const std::string& logPath);

// The underruns the stand-in logged: how long the device stood empty, from when (since the open), and the
// capture frame before which the gap falls.
struct DspUnderrun {
    long long ms = 0;
    long long atMs = 0;
    long long frame = 0;
};
std::vector<DspUnderrun> dspStandinUnderruns(const std::string& logPath);

// Sizes asked for by the logged writes, in order.
std::vector<int> dspStandinWrites(const std::string& logPath);

// A capture file read back; valid only when the header is well formed and matches the file's length.
struct DspCapture {
    bool valid = false;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int16_t> samples;  // interleaved, for 16-bit captures
};
DspCapture readDspCapture(const std::string& path);
