// The sounds sound_play registers: one track per slot with its settings and the times it is switched on.
#pragma once
#include <climits>

#include "player_options.h"
#include "sound_client.h"

enum { sceneMaxTracks = SOUND_SLOT_COUNT, sceneMaxStarts = 4 };

struct PlayTrack {
    char path[PATH_MAX];            // the file as the user named it
    int slot;                       // 0..127
    float amplitude;                // 0..1
    float balance;                  // 0..1, the start of a sweep
    float balanceEnd;               // 0..1, the end of a sweep; equal to balance when not sweeping
    float pitch;                    // 0.01..100
    int loop;                       // 1: loops
    double starts[sceneMaxStarts];  // seconds into the run at which "ACTV slot 1" is sent
    int startCount;
    double duration;    // seconds one pass plays, at the rate the pitch chose
    int usable;         // 1 once registered with a source
    int started;        // how many of starts were sent
    int switchedOff;    // 1 once "ACTV slot 0" was sent at the end of the run
    double registerAt;  // seconds into the run at which it is registered while the others play; < 0:
                        // before the run (its starts then come from the moment it is registered)
    int registered;     // 1 once the server answered the registration of a track that joins the run
};

struct PlayScene {
    PlayTrack tracks[sceneMaxTracks];
    int count;
    double length;  // seconds to drive; <= 0 until known
};

// One track per file, slots from 0 in order, each with the options' settings, then one per file that joins
// the run later; every file must be readable. -1 with a message on failure.
int scene_from_files(const PlayOptions* options, PlayScene* scene, char* error, size_t errorSize);
// The built-in scene, its sounds generated with sox into workDir.
int scene_make_demo(const char* workDir, PlayScene* scene, char* error, size_t errorSize);
// Seconds to drive once the durations are known: the option, else the end of the longest non-looping
// track; 0 when every usable track loops (then the run lasts until interrupted).
double scene_length(const PlayScene* scene, double durationOption);
// Balance of a track at a time into a run of the given length.
float scene_balance(const PlayTrack* track, double elapsed, double length);
