// Playing on a desktop without "/dev/dsp": choosing a sound server's OSS emulation and starting the program
// anew under it, in the same process, before a client can see anything of the start-up.
#pragma once

// The argument vector the program is started anew with (argument 0 is the Client_IPC word).
void emulationKeepArguments(char** argv);
// Before the device is opened: starts anew under the emulation the variable names; returns otherwise.
void emulationRestartForced();
// After the device failed to open with openError: starts anew under the first emulation that can serve
// (PulseAudio's only when its sound server answers); returns, having printed nothing, when none can.
void emulationRestartFound(int openError);

// Around the opening and configuration: under a loaded emulation whose sound server stops answering, the
// program starts anew without the emulation once the bound has passed, and then plays nothing.
void emulationGuardOpen();
void emulationGuardEnd();

// The fragment request to give the device: the server's own, or what gets the same buffer from the emulation.
int emulationFragmentRequest(int request);
// Once the device is configured: one line naming the emulation that plays it, when one is loaded.
void emulationAnnounce();
// Before the open-failure line (the open failed with openError): one line saying why no emulation plays,
// when one was tried or looked at and failed; nothing when none was there to try.
void emulationSayWhy(int openError);
