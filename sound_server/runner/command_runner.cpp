// The command runner: cuts a command line at blanks and starts its program by path, without a shell.
#include "runner/command_runner.h"
