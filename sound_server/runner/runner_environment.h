// The environment a program started by the command runner gets: in the server, built for converting a file
// and nothing else; elsewhere the caller's own, less the server's emulation.
#pragma once
#include <cstddef>

// What runnerBuildEnvironment needs: the count of entries (without the closing null) and the bytes of the
// LD_PRELOAD entries it rewrites.
void runnerEnvironmentSize(size_t* entries, size_t* preloadBytes);

// Set by the server at its start: every program it runs is a converter.
extern bool runnerConvertersOnly;

// Fills envp (entries + 1 pointers) with the program's environment. With runnerConvertersOnly clear: the
// caller's environment less the server's emulation marker (SOUND_ENV_EMULATION), with every LD_PRELOAD entry
// rewritten as below. With it set, the converter's environment: the fixed entries below, then the
// server's LANG, LANGUAGE, LC_*, TMPDIR and LD_LIBRARY_PATH as they are, and every LD_PRELOAD entry
// rewritten into preload (preloadBytes) without the OSS emulations' libraries. Nothing else of the server's
// environment is passed on: no display, desktop bus or sound server address, no user configuration. The
// server's own environment is left as it is. Returns envp.
char** runnerBuildEnvironment(char** envp, char* preload);

// The fixed entries, ended by a null: no program of the user's or the system's is found by name (sox would
// otherwise run one through a shell for a network address), no user configuration is read and no folder
// made in a home (the sound library makes one for its runtime files, as root too), and no sound
// library reaches a sound server or a device (the MIDI renderer otherwise connects to the desktop's
// PulseAudio, and waits as long as that server does).
extern const char* const runnerFixedEnvironment[];
