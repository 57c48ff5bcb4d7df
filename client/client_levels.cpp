// Levels as the server plays them: how it reads an amplitude or a balance, the channel gains that follow,
// and the amplitude and balance to send for wanted gains (the steps it can play, truncation included).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "client_internal.h"

namespace {

// The divisors 100 - A the server can play with a streamed slot: A from 1 to 99 (higher ones play as 99).
const int levelDivisorLow = 1;
const int levelDivisorHigh = 99;

// The divisor whose gain 2 / d is nearest to gain in dB (the geometric middle between two steps), or 0 for
// silence: gains below half the quietest step round to it.
int level_divisor_for(double gain) {
    if (gain < 1.0 / levelDivisorHigh)
        return 0;
    double wanted = 2.0 / gain;
    if (wanted <= levelDivisorLow)
        return levelDivisorLow;
    if (wanted >= levelDivisorHigh)
        return levelDivisorHigh;
    int below = static_cast<int>(wanted);
    return wanted * wanted < static_cast<double>(below) * (below + 1) ? below : below + 1;
}

// The smallest amplitude above 0 that the commands' "%f" text carries: the live way's quietest sound.
const float levelLiveQuietest = 0.000001f;

// The live way plays the amplitude as the server reads the "%f" text, at full precision:
// g = 0.02 / max(1 - a, 0.01) above 0, from 0.02 (-34 dB) just above 0 to 2 from 0.99 on; 0 and below (and
// what the text rounds to 0) is silence, as in the exact way.
double level_live_gain(float amplitude) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(amplitude));
    double read = strtod(text, nullptr);
    if (!(read > 0.0))
        return 0.0;
    double below = 1.0 - read;
    return 0.02 / (below > 0.01 ? below : 0.01);
}

// The amplitude for a gain in the live way: 1 - 0.02 / g, within the quietest gain and the loudest; a gain
// below half the quietest, 0.01 (-40 dB), is silence (amplitude 0).
float level_live_amplitude(double gain) {
    if (gain < 0.01)
        return 0.0f;
    if (gain >= 2.0)
        return 0.99f;
    float amplitude = static_cast<float>(1.0 - 0.02 / gain);
    return amplitude > levelLiveQuietest ? amplitude : levelLiveQuietest;
}

}  // namespace

void client_live_channel_gains(float amplitude, float balance, double* left, double* right) {
    double g = level_live_gain(amplitude);
    if (left)
        *left = 2.0 * static_cast<double>(balance) * g;
    if (right)
        *right = 2.0 * (1.0 - static_cast<double>(balance)) * g;
}

int client_hundredths_as_read(float value) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(value));
    // As the server reads it back to a float and scales it.
    return sound_hundredths(strtof(text, nullptr));
}

float client_hundredths_value(int hundredths) {
    // hundredths / 100 itself may read back one lower (0.57 reads 0.569999...); the middle of the step never.
    float exact = static_cast<float>(hundredths) / 100.0f;
    if (client_hundredths_as_read(exact) == hundredths)
        return exact;
    return (static_cast<float>(hundredths) + 0.5f) / 100.0f;
}

double client_amplitude_gain(float amplitude) {
    int a = client_hundredths_as_read(amplitude);
    if (a <= 0)
        return 0.0;
    return 2.0 / static_cast<double>(sound_gain_divisor(a));
}

void client_channel_gains(float amplitude, float balance, double* left, double* right) {
    double gain = client_amplitude_gain(amplitude);
    double b = client_hundredths_as_read(balance);
    if (left)
        *left = gain * 2.0 * b / 100.0;
    if (right)
        *right = gain * 2.0 * (100.0 - b) / 100.0;
}

int client_amplitude_for_gain(SoundClient* client, double gain, SoundClientGain* out) {
    if (!std::isfinite(gain)) {
        client_fail(client, "the gain %g is not a number the server can play", gain);
        return SOUND_INVALID;
    }
    if (gain < 0.0) {
        client_fail(client, "a gain of %g is below 0: the server plays gains from 0 (silence) to 2", gain);
        return SOUND_INVALID;
    }
    if (client && client->live) {
        out->amplitude = level_live_amplitude(gain);
        out->gain = level_live_gain(out->amplitude);
    } else {
        int divisor = level_divisor_for(gain);
        out->amplitude = divisor == 0 ? 0.0f : client_hundredths_value(100 - divisor);
        out->gain = client_amplitude_gain(out->amplitude);
    }
    out->db = out->gain > 0.0 ? 20.0 * std::log10(out->gain) : -HUGE_VAL;
    return 0;
}

int client_amplitude_for_db(SoundClient* client, double db, SoundClientGain* out) {
    if (!std::isfinite(db)) {
        client_fail(client, "the level %g dB is not a number the server can play", db);
        return SOUND_INVALID;
    }
    return client_amplitude_for_gain(client, std::pow(10.0, db / 20.0), out);
}

int client_level_for_channels(SoundClient* client, double left, double right, SoundClientChannels* out) {
    if (!std::isfinite(left) || !std::isfinite(right) || left < 0.0 || right < 0.0) {
        client_fail(client, "channel gains %g and %g must be numbers from 0 on", left, right);
        return SOUND_INVALID;
    }
    double sum = left + right;
    if (client && client->live) {
        // The live way takes both at the precision sent: the balance is the ratio itself.
        SoundClientGain gain;
        client_amplitude_for_gain(client, sum / 2.0, &gain);
        out->amplitude = gain.amplitude;
        out->balance = sum > 0.0 ? static_cast<float>(left / sum) : 0.5f;
        client_live_channel_gains(out->amplitude, out->balance, &out->left, &out->right);
        return 0;
    }
    // The balance carries the ratio of the channels, exact to a hundredth; the amplitude their sum, which
    // the balance splits as 2B / 100 and 2 (100 - B) / 100 of the amplitude's gain.
    int b = sum > 0.0 ? static_cast<int>(std::lround(100.0 * left / sum)) : 50;
    SoundClientGain gain;
    client_amplitude_for_gain(nullptr, sum / 2.0, &gain);
    out->amplitude = gain.amplitude;
    out->balance = client_hundredths_value(b);
    client_channel_gains(out->amplitude, out->balance, &out->left, &out->right);
    return 0;
}
