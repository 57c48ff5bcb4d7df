// Command line of sound_play: what to play, how each slot is set, where the sound goes.
#pragma once
#include <cstddef>
#include <cstdio>

#include "sound_client.h"

enum PlayOutputMode {
    outputAuto,     // the server's own choice; a capture when it finds nothing that plays
    outputDsp,      // the OSS device file only
    outputPulse,    // the server under the desktop sound server's OSS emulation
    outputAlsa,     // the server under ALSA's OSS emulation
    outputCapture,  // the device stand-in, writing a WAV file
};

struct PlayOptions {
    float amplitude;  // 0..1 as the protocol takes it; 0.98 plays a file at its own level
    float balance;    // 0 (right alone) .. 1 (left alone); 0.5 centre
    float pitch;      // 0.01..100, one the server honours; 2.0 plays an octave up
    int loop;         // 1: every file loops
    int panSweep;     // 1: balance moves from 0.0 to 1.0 over the run
    double duration;  // seconds of driving; <= 0: the longest file (without end when all loop)
    int demo;         // 1: the built-in scene instead of files
    int quiet;        // 1: no progress line even on a terminal
    int exact;        // 1: the server plays the exact way (22050 Hz blocks paced by "AMPL"); 0: the live way
    PlayOutputMode output;
    const char* capturePath;      // null: the default capture file
    const char* spectrogramPath;  // null: none
    const char* serverPath;       // null: found next to the player
    int readyTimeoutMs;           // how long to wait for the server's "OK"
    int fileCount;
    const char* files[SOUND_SLOT_COUNT];  // the file arguments, in order (pointers into argv)
    int laterCount;                       // files registered while the others play (--later), after those
    const char* later[SOUND_SLOT_COUNT];
    double laterAt[SOUND_SLOT_COUNT];  // seconds into the run at which each is registered
};

// Result of options_parse.
enum OptionsResult {
    optionsPlay,   // options filled, go on
    optionsDone,   // help or version printed, exit 0
    optionsUsage,  // error written into error, exit 2
};

void options_defaults(PlayOptions* options);
OptionsResult options_parse(int argc, char** argv, PlayOptions* options, char* error, size_t errorSize);
void options_usage(FILE* out);
// The name --output takes for a mode.
const char* options_output_name(PlayOutputMode mode);
