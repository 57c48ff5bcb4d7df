// The live way on a desktop for its real-time tests: the emulations, a 48000 Hz null sink, the live start,
// tones and a conversion load.
#include "desktop_live.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wav_writer.h"

namespace {

// Sets up a desktop sound server, starts the server under test on it, and supplies test tones and
// readings for the real-time tests. A caller first asks whether an output can run on this machine,
// then starts the daemon, which yields the environment that the browser client's start needs. That
// same daemon environment lets the stream listing reach the right sound server. Failures come back
// as text or as false with a message, so a test can report the reason.
const char* const kPulsedsp = "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so";
const char* const kAoss = "/usr/lib/x86_64-linux-gnu/libaoss.so";
const char* const kAlsaPulsePlugin = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so";

}  // namespace

void PrintTo(const LiveOutputCase& c, std::ostream* os) {
    *os << c.name;
}

const LiveOutputCase kLiveOutputs[3] = {
    {"PulseAudio", LiveOutput::pulseaudio},
    {"Pipewire", LiveOutput::pipewire},
    {"AlsaEmulation", LiveOutput::alsa},
};

// An empty string means the output can be tested; otherwise the text is the reason it can't. The
// libpulsedsp check applies to every output, the two ALSA files only to the ALSA one.
std::string liveOutputUnavailable(LiveOutput output) {
    if (access("/dev/dsp", F_OK) == 0)
        return "this machine has a /dev/dsp, which the server plays on";
    if (access(kPulsedsp, R_OK) != 0)
        return std::string(kPulsedsp) + " is not installed (package libpulsedsp)";
    if (output == LiveOutput::alsa && (access(kAoss, R_OK) != 0 || access(kAlsaPulsePlugin, R_OK) != 0))
        return "ALSA's emulation or its pulse plugin is not installed (alsa-oss, libasound2-plugins)";
    return "";
}

// The rate and real-time flag are set before the daemon starts. On a failed start, env is left
// untouched.
bool liveDesktopStart(LiveOutput output, PulseDaemon& daemon, std::vector<std::string>* env,
                      std::string* why) {
    daemon.sinkRate = kLiveSinkRate;
    daemon.realTime = true;
    if (!daemon.start(
            why, output == LiveOutput::pipewire ? SoundServerKind::pipewire : SoundServerKind::pulseaudio))
        return false;
    *env = daemon.env;
    if (output == LiveOutput::alsa) {
        std::string config = daemon.dir.file("asound.conf");
        // The "!" replaces ALSA's existing default device instead of merging with it, so programs
        // opening the default reach this daemon's socket.
        writeFile(config,
                  "pcm.!default { type pulse server \"unix:" + daemon.socket + "\" device \"desk\" }\n");
        env->insert(env->end(), {"ZUVELON_SOUND_OUTPUT=alsa", "ALSA_CONFIG_PATH=" + config});
    }
    return true;
}

bool liveBrowserStart(BrowserClient& browser, const std::vector<std::string>& env) {
    std::vector<std::string> full = withSanitizer(env);
    // These pointers borrow the strings in full, which must stay alive and unchanged until the
    // server has been started.
    std::vector<const char*> envp;
    for (const auto& e : full)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // exact 0: the live way, as every program on the library asks for it.
    SoundClientStart s{SOUND_SERVER_PATH, nullptr, envp.data(), browser.outputPath.c_str(), 0};
    if (client_create_queues(&browser.client, 0) != 0 || client_start_server(&browser.client, &s) != 0 ||
        client_wait_ready(&browser.client, 30000) != 0)
        return false;
    // A server that came up but plays another way counts as a failure, since the tests would
    // otherwise measure the wrong path.
    if (browser.client.live != 1) {
        snprintf(browser.client.error, sizeof browser.client.error, "the server does not play the live way");
        return false;
    }
    return true;
}

std::vector<int> sinkInputRates(const PulseDaemon& daemon) {
    std::vector<std::string> env = {"LD_PRELOAD", "PULSE_SERVER"};
    env.insert(env.end(), daemon.env.begin(), daemon.env.end());
    // One line a stream: index, sink, client, driver and its format, "s16le 2ch 48000Hz".
    ProgramResult listed =
        runProgram("/usr/bin/pactl", {"pactl", "list", "short", "sink-inputs"}, env, 10000);
    std::vector<int> rates;
    size_t from = 0;
    while (from < listed.output.size()) {
        size_t end = listed.output.find('\n', from);
        std::string line =
            listed.output.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? listed.output.size() : end + 1;
        // Searching from the end finds the rate field: in "s16le 2ch 48000Hz" the last blank
        // before "Hz" precedes 48000, and atoi stops at the "H". Lines without a rate are skipped.
        size_t hz = line.rfind("Hz");
        size_t start = hz == std::string::npos ? std::string::npos : line.find_last_of(" \t", hz);
        if (hz != std::string::npos && start != std::string::npos)
            rates.push_back(atoi(line.c_str() + start + 1));
    }
    return rates;
}

// Both channels get the same sine. At 48000 Hz, 0.5 seconds makes 24000 frames, so 48000 samples.
// Peak is a fraction of full scale and must not exceed 1, or the samples leave the 16-bit range.
bool writeTone(const std::string& path, int rate, double hz, double seconds, double peak) {
    std::vector<int16_t> samples;
    long frames = std::lround(seconds * rate);
    for (long i = 0; i < frames; i++) {
        int16_t v = static_cast<int16_t>(std::lround(peak * 32767 * std::sin(2 * M_PI * hz * i / rate)));
        samples.push_back(v);
        samples.push_back(v);
    }
    return writeWav16Stereo(path, samples, static_cast<uint32_t>(rate));
}

// Does nothing unless LIVE_TEST_RECORDINGS names a directory. Call it from a running test, because
// the file name comes from the current test.
void keepRecording(const Stereo& heard) {
    const char* dir = getenv("LIVE_TEST_RECORDINGS");
    if (!dir || !*dir)
        return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised test names contain slashes, which would otherwise be taken as subdirectories.
    for (char& ch : name)
        if (ch == '/')
            ch = '_';
    std::vector<int16_t> samples;
    for (size_t i = 0; i < heard.left.size(); i++) {
        samples.push_back(static_cast<int16_t>(std::lround(heard.left[i] * 32768)));
        samples.push_back(static_cast<int16_t>(std::lround(heard.right[i] * 32768)));
    }
    writeWav16Stereo(std::string(dir) + "/" + name + ".wav", samples, static_cast<uint32_t>(heard.rate));
}
