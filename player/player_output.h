// Where sound_play's sound goes: the server's own choice (the OSS device or a desktop emulation, which the
// server finds by itself), one forced through the server's output variable, or the device stand-in's
// capture; and where the programs it starts are found.
#pragma once
#include <climits>
#include <cstddef>
#include <sys/stat.h>

#include "player_options.h"

struct PlayOutput {
    PlayOutputMode mode;                  // as asked; outputAuto becomes outputCapture when nothing plays
    char serverPath[PATH_MAX];            // the sound_server program
    char standinPath[PATH_MAX];           // the device stand-in; empty when it was not found
    char capturePath[PATH_MAX];           // absolute path of the capture
    char captureProblem[PATH_MAX + 256];  // why there can be no capture; empty when there can
    char why[256];                        // one line saying why the capture was chosen; empty otherwise
    int captureExisted;                   // 1 when a file lay at capturePath before the run
    int rate;                             // frames a second the server plays at, once it is ready; 0 before
    struct stat captureBefore;            // that file as it was: a capture is only what the run changed
    char envChoice[64];
    char envPreload[PATH_MAX * 2 + 16];
    char envCapture[PATH_MAX + 32];
    const char* env[4];  // extra environment for sound_server, null-terminated
};

// The environment variable through which the server is told its output.
extern const char* const outputChoiceVariable;

// The device stand-in next to this program: installed (the package's lib folder) or in the build tree. 0
// and the path, or -1.
int output_find_standin(char* path, size_t size);
// 0 when path names a program file that can be run; otherwise -1 and "cannot run PATH: why" in error.
int output_check_program(const char* path, char* error, size_t errorSize);
// 0 when this user can write a regular file at path: its folder exists and takes one, and a file already
// there is a regular one open to writing (it is opened, not changed); -1 and why otherwise.
int output_check_writable(const char* what, const char* path, char* error, size_t errorSize);
// What the run wrote into the capture, as its WAV header tells (the rate the device took: the live way's
// own, 22050 Hz in the exact way).
struct CaptureWritten {
    double seconds;  // of sound, from the data the file holds
    int rate;        // frames a second
    int bits;        // per sample
    int channels;
};
// 0 and what the run wrote into the capture; -1 when it wrote none (no file, or the one that lay there
// before, unchanged). A header that cannot be read counts as out->rate, 16-bit stereo, after a canonical
// header.
int output_capture_written(const PlayOutput* out, CaptureWritten* written);
// Resolves the options into out; -1 with a message in error when the wanted output cannot be had.
int output_choose(const PlayOptions* options, PlayOutput* out, char* error, size_t errorSize);
// Turns an output left to the server into the capture, when the server found nothing that plays.
int output_fall_back_to_capture(PlayOutput* out, char* error, size_t errorSize);
