// The converter run of a "REGS" command: the rate that carries the pitch, the command lines of the programs
// that convert the file by its content, and the slot's output path (control/slot_file.h creates and holds
// the file there).
#pragma once
#include <cstddef>

#include "control/sound_content.h"

// The longest line is the live way's renderer's: "/usr/bin/fluidsynth -niqg0.3 ", its option, " -F ", an
// output path of at most 63 bytes, " -r ", a rate of at most 5 digits, the sound font's path, "./", 287 name
// bytes and the NUL take 463 bytes (the exact way's 433); sox's lines take at most 408.
constexpr int kConverterLineSize = 512;
constexpr int kConverterPathSize = 32;

// The programs that convert what /usr/bin/sox cannot read, and the Debian packages that bring them.
#define CONVERTER_SOX "/usr/bin/sox"
#define CONVERTER_MIDI_RENDERER "/usr/bin/fluidsynth"
#define CONVERTER_MIDI_RENDERER_PACKAGE "fluidsynth"
#define CONVERTER_MIDI_SOUND_FONT "/usr/share/sounds/sf2/TimGM6mb.sf2"
#define CONVERTER_MIDI_SOUND_FONT_PACKAGE "timgm6mb-soundfont"
// The live way's renderer loads a program's samples when the music first selects it.
#define CONVERTER_MIDI_LIVE_OPTION "-osynth.dynamic-sample-loading=1"
#define CONVERTER_OPUS_DECODER "/usr/bin/opusdec"
#define CONVERTER_OPUS_DECODER_PACKAGE "opus-tools"

// The extension of a name that sox reads as a playlist, whatever the file holds: "m3u" or "pls" in any
// case, as written in name; nullptr for any other name. sox opens every entry of a playlist as an input of
// its own, network addresses through a shell, so such a name is never given to it.
const char* converterPlaylistExtension(const char* name);

// Sampling rate for the conversion; a pitch below 0.01 is replaced by 1.0.
int converterRate(float* pitch);
// The same for a device that plays at playRate (the live way's rate taken from the device).
int converterRateAt(float* pitch, int playRate);

// "/usr/bin/sox NAME -r RATE -c2 -b 16 OUTPUT" (OUTPUT: "/tmp/soundSLOT.wav" but where another user's file
// holds that path); a name not beginning with "/" gets "./" in front so the converter takes it as a plain
// file. False when it would not fit into size bytes.
bool converterBuildLine(char* line, size_t size, const char* name, int rate, const char* output);

// The rate that the program reading content writes when it cannot write rate itself, else rate: then a
// second step resamples its file to rate.
int converterFirstRate(SoundContent content, int rate);

// One or two program lines, run one after the other, that write a file of content at name to output at rate.
// A second line is needed when converterFirstRate differs from rate: the first writes between, and
// /usr/bin/sox resamples that to output. Names get "./" as in converterBuildLine. Content that sox reads by
// itself gets exactly converterBuildLine's line. Returns the count of lines, 0 when they would not fit.
struct ConverterLines {
    char line[2][kConverterLineSize];
};
int converterBuildLines(ConverterLines* lines, SoundContent content, const char* name, int rate,
                        const char* output, const char* between);
// The same lines for the live way: the MIDI renderer's (first) line is "/usr/bin/fluidsynth -niqg0.3
// -osynth.dynamic-sample-loading=1 -F TARGET -r RATE FONT NAME", the same program at the same gain that
// starts sooner; every other line is converterBuildLines's, byte for byte.
int converterBuildLiveLines(ConverterLines* lines, SoundContent content, const char* name, int rate,
                            const char* output, const char* between);

// "/tmp/soundSLOT.wav". False when it would not fit into size bytes.
bool converterOutputPath(char* path, size_t size, int slot);
