// A bound on the device's opening under an OSS emulation: the emulation waits for its sound server inside
// threads of its own, which nothing in the process can end, so past the bound the program starts anew.
#pragma once

// How long the device's opening and configuration may take under an emulation.
constexpr int kEmulationOpenBoundMs = 2000;

// From now on, once kEmulationOpenBoundMs have passed, the program at self starts anew with argv and env
// (all kept by the caller until guardDisarm), with the signal mask it has now; the alarm signal is taken
// for it, and unblocked.
void guardArm(const char* self, char* const* argv, char* const* env);
// Before the bound: nothing starts anew, and the alarm signal and mask are as before guardArm.
void guardDisarm();
