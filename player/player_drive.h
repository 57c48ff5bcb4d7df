// The drive loop of sound_play: starts sound_server, registers the tracks, switches them on and paces "AMPL".
#pragma once

#include "player_options.h"
#include "player_output.h"
#include "player_scene.h"

// Milliseconds between two rounds of "AMPL": well under one block (about 46 ms), so the device never runs
// dry.
enum { driveTickMs = 10 };

// Plays the scene to its end (or until an ending signal), then quits the server and removes the queues. An
// output left to the server becomes the capture when the server finds nothing that plays. 0 when every
// track played; 1 after any failure, which has been reported on stdout.
int drive_run(PlayScene* scene, const PlayOptions* options, PlayOutput* output, const char* workDir);
