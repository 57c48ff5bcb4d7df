// Outside programs and scratch files of sound_play: running sox, the working folder, relaying the server's
// messages.
#pragma once
#include <cstddef>
#include <sys/types.h>

// Runs argv[0] (looked up in PATH) without a shell and waits; its output goes to outputPath (appended), or
// to /dev/null when null. 0 when it ended with status 0; otherwise -1 and a message in error. An ending
// signal to the player ends the program too ("interrupted").
int tools_run(const char* const* argv, const char* outputPath, char* error, size_t errorSize);
// A fresh private folder in base; 0 and its path, or -1 and why in error.
int tools_make_workdir(const char* base, char* path, size_t size, char* error, size_t errorSize);
// Prints text line by line, each indented, to stdout.
void tools_relay(const char* text);
// Draws the capture's spectrogram into png with sox; 0 or -1 and a message.
int tools_spectrogram(const char* wav, const char* png, const char* title, char* error, size_t errorSize);
