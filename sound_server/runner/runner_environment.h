// The environment a program started by the command runner gets: the server's own, less what only the server
// itself needs.
#pragma once
#include <cstddef>

// What runnerBuildEnvironment needs: the count of entries (without the closing null) and the bytes of the
// LD_PRELOAD entries it rewrites.
void runnerEnvironmentSize(size_t* entries, size_t* preloadBytes);

// Fills envp (entries + 1 pointers) with the server's environment less the server's emulation marker, and
// with every LD_PRELOAD entry rewritten into preload (preloadBytes) without the OSS emulations' libraries;
// the server's own environment is left as it is. Returns envp.
char** runnerBuildEnvironment(char** envp, char* preload);
