// The environment a program started by the command runner gets: the server's own, less what only the server
// itself needs.
#pragma once

// In a child between fork and exec: takes the OSS emulations' libraries out of LD_PRELOAD and the server's
// emulation marker out of the environment, in place and without allocating (the parent may have threads of
// an emulation's own).
void runnerDropEmulationPreload();
