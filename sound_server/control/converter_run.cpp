// Running the conversion of a "REGS": the content tells the programs, a missing one is named with its
// package, and a second step resamples into the slot's file what the first program could only write at its
// own nearest rate. Every program's files are kept within the bounds of control/conversion_bounds.h.
#include "control/converter_run.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "control/conversion_bounds.h"
#include "control/conversion_wait.h"
#include "control/converter_line.h"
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

// A name that sox would read as a playlist is never converted; says why.
bool converterNameAllowed(const char* name) {
    const char* playlist = converterPlaylistExtension(name);
    if (!playlist)
        return true;
    printf(SOUND_SAYS_CANNOT_CONVERT
           "a file named as a playlist (.%s): the converter would open every file and network address that "
           "it lists, running a program for an address; only sound files are converted\n",
           playlist);
    return false;
}

// "/tmp/soundSLOT.wav" gives "/tmp/soundSLOT-first.wav"; the programs write WAV for a name ending in ".wav".
bool converterBetweenPath(char* path, size_t size, const char* output) {
    size_t length = strlen(output);
    if (length >= 4 && strcmp(output + length - 4, ".wav") == 0)
        length -= 4;
    int n = snprintf(path, size, "%.*s-first.wav", static_cast<int>(length), output);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The program's path: the line's first word.
void converterProgram(char* program, size_t size, const char* line) {
    const char* blank = strchr(line, ' ');
    size_t length = blank ? static_cast<size_t>(blank - line) : strlen(line);
    snprintf(program, size, "%.*s", static_cast<int>(length), line);
}

// Runs one program line, its files watched; false, after saying why, when it could not be started or was
// ended at a bound. *status gets the runner's result.
bool converterRunLine(const char* line, const SlotFile* output, const SlotFile* between, int* status) {
    ConversionWatch watch;
    int fds[2] = {between->fd, output->fd};
    conversionWatchStart(&watch, fds, 2, conversionNowMs());
    conversionWatchFiles(&watch);
    *status = zuvelonSystem(line);
    conversionWatchFiles(nullptr);
    char program[kConverterLineSize];
    converterProgram(program, sizeof program, line);
    if (runnerLastStart != kRunnerStarted) {
        printf(SOUND_PREFIX_SERVER "cannot %s the converter %s: %s\n",
               runnerLastStart == kRunnerNoChild ? "start" : "run", program, strerror(runnerLastStartError));
        return false;
    }
    ConversionBound bound = conversionWatchEnded(&watch);
    if (bound != kBoundKept) {
        conversionBoundPrint(bound, program);
        return false;
    }
    return true;
}

}  // namespace

bool converterCanConvert(const char* name, SoundContent* content) {
    *content = kContentOther;
    if (!converterNameAllowed(name))
        return false;
    *content = soundContentOf(name);
    return converterToolsPresent(*content);
}

bool converterConvert(const char* name, int rate, SlotFile* output) {
    SoundContent content;
    if (!converterCanConvert(name, &content))
        return false;
    SlotFile between = {-1, ""};
    char path[kSlotFilePathSize];
    if (!converterBetweenPath(path, sizeof path, output->path))
        return false;
    if (converterFirstRate(content, rate) != rate) {
        if (slotFileCreate(&between, path) != 0)
            return false;
    } else {
        // What a first step killed with its server left behind goes the way of the slot's earlier file.
        slotFileRemoveLeftover(path);
    }
    ConverterLines lines;
    int count = converterBuildLines(&lines, content, name, rate, output->path, between.path);
    bool converted = count > 0;
    for (int i = 0; i < count; i++) {
        // The runner's result is the program's wait status; a first step that failed leaves nothing to
        // resample, and the empty output file is refused when it is read.
        int status = 0;
        if (!converterRunLine(lines.line[i], output, &between, &status)) {
            converted = false;
            // Nothing of a conversion that passed a bound, or could not start, is left to be read.
            slotFileDrop(output);
            break;
        }
        if (status != 0)
            break;
    }
    slotFileDrop(&between);
    return converted;
}
