/* The queue protocol as both sides know it: the sound server prints and converts through these facts, the
   client library reads and predicts through them. Header-only C, so the server still needs only libc. */
#ifndef SOUND_PROTOCOL_H
#define SOUND_PROTOCOL_H

#define SOUND_SLOT_COUNT 128    /* slots 0 .. SOUND_SLOT_COUNT - 1 */
#define SOUND_PLAY_RATE 22050   /* frames per second the server plays at, 16-bit stereo */
#define SOUND_BLOCK_FRAMES 1024 /* frames in one block (46.4 ms); the device holds at most three */
#define SOUND_BLOCK_BYTES (SOUND_BLOCK_FRAMES * 4)
#define SOUND_MESSAGE_SIZE 256 /* bytes of one command or reply, its NUL included */
/* Pitches from LOW to HIGH are played at 1.0 (the file is converted at SOUND_PLAY_RATE); pitches below
   FLOOR, as the server reads them from the command's "%f" text, are replaced by 1.0. */
#define SOUND_PITCH_BAND_LOW 0.98
#define SOUND_PITCH_BAND_HIGH 1.01
#define SOUND_PITCH_FLOOR 0.01

/* The first word of the server's argument 0; "INIT K" names the queue key K. */
#define SOUND_INIT_WORD "INIT"

/* The server's argument 1 that asks for the live way of playing: the device at its own rate (48000 Hz asked
   for, what it gives taken), the server's own clock, levels held at full precision. Without it the server
   plays the exact way: SOUND_PLAY_RATE, blocks paced by "AMPL". */
#define SOUND_LIVE_OPTION "--live"
#define SOUND_LIVE_ASKED_RATE 48000
/* In the live way a slot keeps its level until told otherwise; one with no "AMPL" and no "ACTV 1" for
   SOUND_LIVE_HOLD_MS glides to silence over SOUND_LIVE_ABANDON_FADE_MS and stays silent until the next
   "AMPL". A client refreshes its switched-on slots well inside the hold. */
#define SOUND_LIVE_HOLD_MS 1000
#define SOUND_LIVE_ABANDON_FADE_MS 500

/* The server's environment: the output it plays through (auto, dsp, pulse, alsa), and the marker it sets
   when it starts itself anew under an OSS emulation. */
#define SOUND_ENV_OUTPUT "ZUVELON_SOUND_OUTPUT"
#define SOUND_ENV_EMULATION "ZUVELON_SOUND_EMULATION"

/* What the server prints begins with the name of the part that speaks. */
#define SOUND_PREFIX_SERVER "SoundServer:"
#define SOUND_PREFIX_ENGINE "SoundEngine:"
#define SOUND_PREFIX_DEVICE "Zuvelon::SoundEngine::open"
#define SOUND_PREFIX_ENTRY "Server:"

/* The beginnings of the server's lines when it cannot open or set up the device. */
#define SOUND_SAYS_DEVICE_OPEN SOUND_PREFIX_DEVICE " /dev/dsp problem"
#define SOUND_SAYS_DEVICE_FRAGMENT "ioctl set fragment problem"
#define SOUND_SAYS_DEVICE_SPACE "error, SNDCTL_DSP_GETOSPACE"
#define SOUND_SAYS_DEVICE_BITS "unable to set DSP bit size"
#define SOUND_SAYS_DEVICE_STEREO "unable to set mono/stereo"
#define SOUND_SAYS_DEVICE_RATE "unable to set DSP sampling rate"

/* The beginning of the server's line once the device opened through an OSS emulation that it started
   itself under; the emulation's library file follows. */
#define SOUND_SAYS_EMULATION SOUND_PREFIX_SERVER " /dev/dsp is played through the OSS emulation "
/* The beginning of the live way's line once the device is set up; "%d Hz, blocks of %d frames, %d blocks
   queued, fragments %d x %d bytes" follows: the rate taken, the block, the depth kept and the device's
   buffer as it reported it. */
#define SOUND_SAYS_LIVE SOUND_PREFIX_SERVER " live output at "

/* The beginnings of the server's lines when a "REGS" registered nothing (the reply then carries the
   duration 1.0): a file it could not convert or open, a malformed command, and, after what went wrong, a
   slot out of range or no converter output file. */
#define SOUND_SAYS_OPEN_PROBLEM SOUND_PREFIX_SERVER "open problem for:"
#define SOUND_SAYS_MALFORMED_REGS SOUND_PREFIX_SERVER "malformed REGS command"
#define SOUND_SAYS_NOTHING_REGISTERED ", nothing registered for:"
/* The beginning of the server's line when a file's format needs a program or file that is missing: the
   format, what is missing and the package to install follow. */
#define SOUND_SAYS_CANNOT_CONVERT SOUND_PREFIX_SERVER "cannot convert "
/* The beginning of the server's line when it ended a converter that passed a bound of every conversion
   (the size of a converted file, or a time without progress): the converter and the bound follow. */
#define SOUND_SAYS_CONVERTER_ENDED SOUND_PREFIX_SERVER "ended the converter "

/* The hundredths the server makes of an "AMPL" amplitude or balance once it has read the number: times 100
   in double, truncated toward zero; NaN gives 0 and the int range bounds the rest. */
static inline int sound_hundredths(float value) {
    double product = (double)value * 100.0;
    if (product != product)
        return 0;
    if (product >= 2147483647.0)
        return 2147483647;
    if (product <= -2147483648.0)
        return -2147483647 - 1;
    return (int)product;
}

/* The divisor of a slot's gain for an amplitude of these hundredths: each channel plays 2 / divisor of the
   sample at balance 50, and the divisor is 100 - amplitude, at least 1. */
static inline long long sound_gain_divisor(long long amplitude) {
    long long divisor = 100 - amplitude;
    return divisor < 1 ? 1 : divisor;
}

/* The sampling rate the server converts a file at for a pitch as it read it, when it plays at playRate:
   playRate for NaN, for the band and below the floor (played at 1.0), else the quotient in float (0.3 at
   22050 gives 73500, not 73499); plus infinity gives 0. */
static inline int sound_pitch_rate_at(float pitch, int playRate) {
    double p = pitch;
    if (p != p || (p >= SOUND_PITCH_BAND_LOW && p <= SOUND_PITCH_BAND_HIGH) || p < SOUND_PITCH_FLOOR)
        return playRate;
    return (int)((float)playRate / pitch);
}

/* The rate of the exact way. */
static inline int sound_pitch_rate(float pitch) {
    return sound_pitch_rate_at(pitch, SOUND_PLAY_RATE);
}

#endif
