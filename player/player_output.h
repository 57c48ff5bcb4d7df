// Where sound_play's sound goes: the OSS device, the sound server's OSS emulation, or the device stand-in's
// capture; and where the programs it starts are found.
#pragma once
#include <climits>
#include <cstddef>

#include "player_options.h"

struct PlayOutput {
    PlayOutputMode mode;         // resolved: outputDsp, outputPulse or outputCapture
    char preload[PATH_MAX];      // library preloaded into sound_server; empty for outputDsp
    char capturePath[PATH_MAX];  // absolute path of the capture, for outputCapture
    char serverPath[PATH_MAX];   // the sound_server program
    char why[256];               // one line saying why this output was chosen
    char envPreload[PATH_MAX * 2 + 16];
    char envCapture[PATH_MAX + 32];
    const char* env[3];  // extra environment for sound_server, null-terminated
};

// The OSS emulation library in its usual places; 0 and its path in path, or -1.
int output_find_pulsedsp(char* path, size_t size);
// 1 when a sound server answers on its socket (PULSE_SERVER, else the user's runtime directory).
int output_pulse_reachable();
// Programs and libraries next to this program: installed (bin/ and the package's lib folder) or in the
// build tree. 0 and the path, or -1.
int output_find_server(char* path, size_t size);
int output_find_standin(char* path, size_t size);
// Resolves options->output into out; -1 with a message in error when the wanted output cannot be had.
int output_choose(const PlayOptions* options, PlayOutput* out, char* error, size_t errorSize);
