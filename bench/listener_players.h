// The ways of playing the listener benchmark compares, each as the Voices its scenes drive: the sound
// server through the client library (either way of playing), and the 3D audio library it is compared with.
#pragma once
#include <string>

#include "listener_scenes.h"

// Starts a sound server through the library, the exact way or the live way; with a capture path, on the
// device stand-in recording into it (its log beside it, ".log" added), else on whatever output it finds (the
// session's sound daemon). False with why.
bool libraryOpen(bool exact, const std::string& capture, std::string* why);
Voices libraryVoices();
// Quits the server.
void libraryClose();

// Opens the default device of the comparison library, false with why; sources are made as loaded.
bool openalOpen(std::string* why);
Voices openalVoices();
// Deletes the scene's sources (the device stays open).
void openalReset();
void openalClose();
// The rate the library's device mixes at.
int openalRate();
