// Running programs on the "/dev/dsp" stand-in: the environment it needs, and reading back its log and
// capture.
#include "dsp_standin_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "test_support.h"

std::vector<std::string> dspStandinEnv(const std::string& capturePath, const std::string& logPath,
                                       const std::vector<std::string>& extra) {
    std::string preload = DSP_STANDIN_PATH;
    const char* inherited = getenv("LD_PRELOAD");
    if (inherited && *inherited)
        preload += std::string(":") + inherited;
    // The device file only: a stand-in that refuses the open must not send the server to the sound server of
    // the desktop the tests run on.
    std::vector<std::string> env = {"LD_PRELOAD=" + preload, "ZUVELON_SOUND_OUTPUT=dsp"};
    if (TEST_SANITIZED) {
        // The sanitizer runtime wants to be the first library; the stand-in does not instrument anything.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string options = asan && *asan ? std::string(asan) + ":" : "";
        env.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    }
    if (!capturePath.empty())
        env.push_back("DSP_STANDIN_CAPTURE=" + capturePath);
    if (!logPath.empty())
        env.push_back("DSP_STANDIN_LOG=" + logPath);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> dspStandinLog(const std::string& logPath) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(logPath));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<DspUnderrun> dspStandinUnderruns(const std::string& logPath) {
    std::vector<DspUnderrun> underruns;
    for (const auto& line : dspStandinLog(logPath)) {
        DspUnderrun u;
        if (sscanf(line.c_str(), "underrun %lld ms at %lld ms after open, capture frame %lld", &u.ms, &u.atMs,
                   &u.frame) == 3)
            underruns.push_back(u);
    }
    return underruns;
}

std::vector<int> dspStandinWrites(const std::string& logPath) {
    std::vector<int> sizes;
    for (const auto& line : dspStandinLog(logPath))
        if (line.rfind("write ", 0) == 0)
            sizes.push_back(atoi(line.c_str() + 6));
    return sizes;
}

static uint32_t le(const std::string& s, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

DspCapture readDspCapture(const std::string& path) {
    DspCapture c;
    std::string s = readFile(path);
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 8, "WAVEfmt ") != 0 ||
        s.compare(36, 4, "data") != 0 || le(s, 20, 2) != 1)
        return c;
    uint32_t data = le(s, 40, 4);
    if (le(s, 4, 4) != 36 + data || s.size() != 44 + static_cast<size_t>(data))
        return c;
    c.channels = static_cast<int>(le(s, 22, 2));
    c.rate = static_cast<int>(le(s, 24, 4));
    c.bits = static_cast<int>(le(s, 34, 2));
    if (c.bits == 16)
        for (size_t i = 44; i + 1 < s.size(); i += 2)
            c.samples.push_back(static_cast<int16_t>(le(s, i, 2)));
    c.valid = true;
    return c;
}
