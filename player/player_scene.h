// The sounds sound_play registers: one track per slot with its settings and the times it is switched on.
#pragma once
#include <climits>

#include "player_options.h"

enum { sceneMaxTracks = 128, sceneMaxStarts = 4 };

struct PlayTrack {
    char path[PATH_MAX];            // the file as the user named it, for messages
    char sent[PATH_MAX];            // the name put into "REGS": the path, or a link to it with a plain name
    int slot;                       // 0..127
    float amplitude;                // 0..1
    float balance;                  // 0..1, the start of a sweep
    float balanceEnd;               // 0..1, the end of a sweep; equal to balance when not sweeping
    float pitch;                    // 0.01..100
    int loop;                       // 1: loops
    double starts[sceneMaxStarts];  // seconds into the run at which "ACTV slot 1" is sent
    int startCount;
    double duration;  // seconds one pass plays: the "REGS" reply's duration at the rate the pitch chose
    int usable;       // 1 once registered with a source
    int started;      // how many of starts were sent
    int switchedOff;  // 1 once "ACTV slot 0" was sent at the end of the run
};

struct PlayScene {
    PlayTrack tracks[sceneMaxTracks];
    int count;
    double length;  // seconds to drive; <= 0 until known
};

// True when the server takes the name whole: no blank or control byte, and room for the numbers after it.
bool scene_name_travels(const char* name);
// True when names of files made in the folder travel whole.
bool scene_folder_travels(const char* folder);
// One track per file, slots from 0 in order, each with the options' settings. Names the server would cut
// (blanks, control characters, too long) are linked under workDir. -1 with a message on failure.
int scene_from_files(const PlayOptions* options, const char* workDir, PlayScene* scene, char* error,
                     size_t errorSize);
// The built-in scene, its sounds generated with sox into workDir.
int scene_make_demo(const char* workDir, PlayScene* scene, char* error, size_t errorSize);
// Seconds to drive once the durations are known: the option, else the end of the longest non-looping
// track; 0 when every usable track loops (then the run lasts until interrupted).
double scene_length(const PlayScene* scene, double durationOption);
// Balance of a track at a time into a run of the given length.
float scene_balance(const PlayTrack* track, double elapsed, double length);
