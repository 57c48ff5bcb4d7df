// The protocol's rules that a client has to know: how the server reads a pitch and turns it into a rate,
// and which of its lines mean a failure.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_internal.h"

namespace {

// The lines the server prints when it cannot open or set up the device.
const char* const clientDeviceFailures[] = {
    SOUND_PREFIX_DEVICE,          "ioctl set fragment problem", "error, SNDCTL_DSP_GETOSPACE",
    "unable to set DSP bit size", "unable to set mono/stereo",  "unable to set DSP sampling rate",
};

// The lines of a "REGS" that registered nothing; a file that could not be converted or created ends in
// the open problem too.
const char* const clientRegistrationFailures[] = {
    SOUND_SAYS_OPEN_PROBLEM,
    "SoundServer:malformed REGS command",
    ", nothing registered for:",
};

bool client_says_any(const char* text, const char* const* lines, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strstr(text, lines[i]))
            return true;
    return false;
}

}  // namespace

float client_pitch_as_read(float pitch) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(pitch));
    return strtof(text, nullptr);
}

int client_pitch_rate(float pitch) {
    float p = client_pitch_as_read(pitch);
    double d = p;
    if (std::isnan(d) || (d >= SOUND_PITCH_BAND_LOW && d <= SOUND_PITCH_BAND_HIGH) || d < SOUND_PITCH_FLOOR)
        return SOUND_PLAY_RATE;
    // In float, as the server divides (0.3 gives 73500, not 73499).
    return static_cast<int>(static_cast<float>(SOUND_PLAY_RATE) / p);
}

int client_pitch_honoured(float pitch) {
    double d = client_pitch_as_read(pitch);
    return !std::isnan(d) && d >= SOUND_PITCH_FLOOR && client_pitch_rate(pitch) > 0;
}

double client_play_seconds(double fileSeconds, float pitch) {
    return fileSeconds * client_pitch_rate(pitch) / SOUND_PLAY_RATE;
}

int client_output_device_failed(const char* text) {
    return client_says_any(text, clientDeviceFailures,
                           sizeof clientDeviceFailures / sizeof clientDeviceFailures[0]);
}

int client_output_registration_failed(const char* text) {
    return client_says_any(text, clientRegistrationFailures,
                           sizeof clientRegistrationFailures / sizeof clientRegistrationFailures[0]);
}
