// Runs an outside program from one command line, cut at blanks, without a shell.
#pragma once

extern "C" int zuvelonSystem(const char* command);
