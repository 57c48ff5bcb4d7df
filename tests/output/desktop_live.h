// The live way of playing on a desktop, for its real-time tests: the emulations it is heard through (each
// into a private null sink at 48000 Hz, recorded from its monitor), a browser that starts the server in the
// live way, tones written at any rate, and recordings kept for listening.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "desktop_sound.h"
#include "sound_client.h"
#include "test_support.h"

enum class LiveOutput { pulseaudio, pipewire, alsa };

struct LiveOutputCase {
    const char* name;
    LiveOutput output;
};
void PrintTo(const LiveOutputCase& c, std::ostream* os);
// pulseaudio, pipewire-pulse, ALSA's emulation into the daemon.
extern const LiveOutputCase kLiveOutputs[3];

// The null sink's rate: what the server asks the device for, so nothing between resamples.
constexpr int kLiveSinkRate = 48000;

// Why the live way cannot be heard here through this output (empty when it can): a device file of the
// machine's own, or a missing emulation.
std::string liveOutputUnavailable(LiveOutput output);
// Starts the desktop for the output; *env: the session's environment for a browser, with the choice of
// ALSA's emulation where that is the output. False with why.
bool liveDesktopStart(LiveOutput output, PulseDaemon& daemon, std::vector<std::string>* env,
                      std::string* why);

// Starts the server through the library, which asks for the live way, and waits for its "OK"; false also
// when the server does not play the live way.
bool liveBrowserStart(BrowserClient& browser, const std::vector<std::string>& env);

// The rates of the streams playing into the daemon's sink now (`pactl list sink-inputs`).
std::vector<int> sinkInputRates(const PulseDaemon& daemon);

// A stereo WAV file of a sine at rate, the same on both channels; whole cycles make a seamless loop.
bool writeTone(const std::string& path, int rate, double hz, double seconds, double peak);

// Writes the recording as a WAV file named after the running test into the folder LIVE_TEST_RECORDINGS
// names, when it is set: for listening to what a test heard.
void keepRecording(const Stereo& heard);
