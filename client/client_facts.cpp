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
    SOUND_SAYS_DEVICE_OPEN, SOUND_SAYS_DEVICE_FRAGMENT, SOUND_SAYS_DEVICE_SPACE,
    SOUND_SAYS_DEVICE_BITS, SOUND_SAYS_DEVICE_STEREO,   SOUND_SAYS_DEVICE_RATE,
};

// The lines of a "REGS" that registered nothing; a file that could not be converted or created ends in
// the open problem too.
const char* const clientRegistrationFailures[] = {
    SOUND_SAYS_OPEN_PROBLEM,
    SOUND_SAYS_MALFORMED_REGS,
    SOUND_SAYS_NOTHING_REGISTERED,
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
    return sound_pitch_rate(client_pitch_as_read(pitch));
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
