// Running the conversion of a "REGS": the content tells the programs, a missing one is named with its
// package, and a second step resamples into the slot's file what the first program could only write at its
// own nearest rate.
#include "control/converter_run.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "control/converter_line.h"
#include "control/slot_file.h"
#include "control/sound_content.h"
#include "runner/command_runner.h"
#include "sound_protocol.h"

namespace {

// True when the file at path is there for this use (mode: X_OK or R_OK); otherwise says what content cannot
// be converted without, and which package brings it.
bool converterHas(SoundContent content, const char* what, const char* path, int mode, const char* package) {
    if (access(path, mode) == 0)
        return true;
    printf(SOUND_SAYS_CANNOT_CONVERT "%s without %s%s (install the package %s)\n", soundContentName(content),
           what, path, package);
    return false;
}

bool converterToolsPresent(SoundContent content) {
    if (content == kContentMidi)
        return converterHas(content, "", CONVERTER_MIDI_RENDERER, X_OK, CONVERTER_MIDI_RENDERER_PACKAGE) &&
               converterHas(content, "the sound font ", CONVERTER_MIDI_SOUND_FONT, R_OK,
                            CONVERTER_MIDI_SOUND_FONT_PACKAGE);
    if (content == kContentOpus)
        return converterHas(content, "", CONVERTER_OPUS_DECODER, X_OK, CONVERTER_OPUS_DECODER_PACKAGE);
    return true;
}

// "/tmp/soundSLOT.wav" gives "/tmp/soundSLOT-first.wav"; the programs write WAV for a name ending in ".wav".
bool converterBetweenPath(char* path, size_t size, const char* output) {
    size_t length = strlen(output);
    if (length >= 4 && strcmp(output + length - 4, ".wav") == 0)
        length -= 4;
    int n = snprintf(path, size, "%.*s-first.wav", static_cast<int>(length), output);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Removes the intermediate file if its path still names it, and lets it go.
void converterDropBetween(SlotFile* between) {
    struct stat atPath, held;
    if (between->fd >= 0 && lstat(between->path, &atPath) == 0 && fstat(between->fd, &held) == 0 &&
        atPath.st_dev == held.st_dev && atPath.st_ino == held.st_ino)
        unlink(between->path);
    slotFileRelease(between);
}

}  // namespace

bool converterCanConvert(const char* name, SoundContent* content) {
    *content = soundContentOf(name);
    return converterToolsPresent(*content);
}

bool converterConvert(const char* name, int rate, const char* output) {
    SoundContent content;
    if (!converterCanConvert(name, &content))
        return false;
    SlotFile between = {-1, ""};
    if (converterFirstRate(content, rate) != rate) {
        char path[kSlotFilePathSize];
        if (!converterBetweenPath(path, sizeof path, output) || slotFileCreate(&between, path) != 0)
            return false;
    }
    ConverterLines lines;
    int count = converterBuildLines(&lines, content, name, rate, output, between.path);
    for (int i = 0; i < count; i++) {
        // The runner's result is the program's wait status; a first step that failed leaves nothing to
        // resample, and the empty output file is refused when it is read.
        if (zuvelonSystem(lines.line[i]) != 0)
            break;
    }
    converterDropBetween(&between);
    return count > 0;
}
