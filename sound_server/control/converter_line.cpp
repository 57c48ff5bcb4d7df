// Building the converter run of a "REGS" command: rate, the programs' command lines by the file's content,
// and the output path of the slot.
#include "control/converter_line.h"

#include <cstdio>
#include <strings.h>
#include <cstring>

#include "sound_protocol.h"

namespace {

// The rates each program writes itself; outside them it writes its nearest one and sox resamples.
constexpr int kMidiRateLow = 8000, kMidiRateHigh = 96000;
constexpr int kOpusRateLow = 8000, kOpusRateHigh = 192000;

bool converterFits(size_t size, int n) {
    return n >= 0 && static_cast<size_t>(n) < size;
}

const char* converterPrefix(const char* name) {
    return name[0] == '/' ? "" : "./";
}

// True when sox takes the name for MPEG audio by itself: it has no mark to find MPEG frames by and goes by
// the extension, whatever its case.
bool converterNamedMpeg(const char* name) {
    const char* base = strrchr(name, '/');
    const char* dot = strrchr(base ? base : name, '.');
    return dot && (strcasecmp(dot, ".mp3") == 0 || strcasecmp(dot, ".mp2") == 0);
}

int converterClamp(int rate, int low, int high) {
    return rate < low ? low : (rate > high ? high : rate);
}

// The line of the program that reads content, writing target at rate; live: the live way's line.
bool converterBuildFirst(char* line, size_t size, SoundContent content, const char* name, int rate,
                         const char* target, bool live) {
    const char* prefix = converterPrefix(name);
    switch (content) {
        case kContentMidi:
            // The renderer's own level at gain 0.2 leaves the loudest General MIDI pieces at -5 dB; 0.3
            // raises them to -1.6 dB without clipping. The file type follows the ".wav" the path ends in.
            // The live way's renderer loads only the samples of the programs the music selects, as it
            // selects them, instead of all of the sound font's before its first block: its first samples
            // come about 50 ms sooner. Its options are joined to their letters to stay within the runner's
            // nine arguments.
            if (live)
                return converterFits(size,
                                     snprintf(line, size,
                                              CONVERTER_MIDI_RENDERER " -niqg0.3 " CONVERTER_MIDI_LIVE_OPTION
                                                                      " -F %s -r %d %s %s%s",
                                              target, rate, CONVERTER_MIDI_SOUND_FONT, prefix, name));
            return converterFits(
                size, snprintf(line, size, CONVERTER_MIDI_RENDERER " -niq -g 0.3 -F %s -r %d %s %s%s", target,
                               rate, CONVERTER_MIDI_SOUND_FONT, prefix, name));
        case kContentOpus:
            return converterFits(
                size, snprintf(line, size, CONVERTER_OPUS_DECODER " --quiet --force-stereo --rate %d %s%s %s",
                               rate, prefix, name, target));
        case kContentMpeg:
            if (!converterNamedMpeg(name))
                return converterFits(
                    size, snprintf(line, size, CONVERTER_SOX " -t mp3 %s%s -r %d -c2 -b 16 %s", prefix, name,
                                   rate, target));
            break;
        case kContentWavUnsized:
            return converterFits(
                size, snprintf(line, size, CONVERTER_SOX " --ignore-length %s%s -r %d -c2 -b 16 %s", prefix,
                               name, rate, target));
        case kContentOther:
            break;
    }
    return converterBuildLine(line, size, name, rate, target);
}

}  // namespace

const char* converterPlaylistExtension(const char* name) {
    // sox takes the extension after the last "." of the last path element, as it does for every type.
    const char* base = strrchr(name, '/');
    const char* dot = strrchr(base ? base : name, '.');
    if (dot && (strcasecmp(dot + 1, "m3u") == 0 || strcasecmp(dot + 1, "pls") == 0))
        return dot + 1;
    return nullptr;
}

int converterRate(float* pitch) {
    return converterRateAt(pitch, SOUND_PLAY_RATE);
}

int converterRateAt(float* pitch, int playRate) {
    // Below the floor the pitch itself is replaced; NaN compares false and stays.
    if (*pitch < SOUND_PITCH_FLOOR)
        *pitch = 1.0f;
    return sound_pitch_rate_at(*pitch, playRate);
}

bool converterBuildLine(char* line, size_t size, const char* name, int rate, const char* output) {
    int n = snprintf(line, size, CONVERTER_SOX " %s%s -r %d -c2 -b 16 %s", converterPrefix(name), name, rate,
                     output);
    return converterFits(size, n);
}

int converterFirstRate(SoundContent content, int rate) {
    if (content == kContentMidi)
        return converterClamp(rate, kMidiRateLow, kMidiRateHigh);
    if (content == kContentOpus)
        return converterClamp(rate, kOpusRateLow, kOpusRateHigh);
    return rate;
}

namespace {

int converterBuildWay(ConverterLines* lines, SoundContent content, const char* name, int rate,
                      const char* output, const char* between, bool live) {
    int first = converterFirstRate(content, rate);
    if (first == rate)
        return converterBuildFirst(lines->line[0], sizeof lines->line[0], content, name, rate, output, live)
                   ? 1
                   : 0;
    if (!converterBuildFirst(lines->line[0], sizeof lines->line[0], content, name, first, between, live) ||
        !converterBuildLine(lines->line[1], sizeof lines->line[1], between, rate, output))
        return 0;
    return 2;
}

}  // namespace

int converterBuildLines(ConverterLines* lines, SoundContent content, const char* name, int rate,
                        const char* output, const char* between) {
    return converterBuildWay(lines, content, name, rate, output, between, false);
}

int converterBuildLiveLines(ConverterLines* lines, SoundContent content, const char* name, int rate,
                            const char* output, const char* between) {
    return converterBuildWay(lines, content, name, rate, output, between, true);
}

bool converterOutputPath(char* path, size_t size, int slot) {
    int n = snprintf(path, size, "/tmp/sound%d.wav", slot);
    return n >= 0 && static_cast<size_t>(n) < size;
}
