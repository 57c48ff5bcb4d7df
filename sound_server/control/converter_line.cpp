// Building the converter run of a "REGS" command: rate, command line and the output path of the slot.
#include "control/converter_line.h"

#include <cstdio>

#include "sound_protocol.h"

int converterRate(float* pitch) {
    // Below the floor the pitch itself is replaced; NaN compares false and stays.
    if (*pitch < SOUND_PITCH_FLOOR)
        *pitch = 1.0f;
    return sound_pitch_rate(*pitch);
}

bool converterBuildLine(char* line, size_t size, const char* name, int rate, const char* output) {
    const char* prefix = name[0] == '/' ? "" : "./";
    int n = snprintf(line, size, "/usr/bin/sox %s%s -r %d -c2 -b 16 %s", prefix, name, rate, output);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool converterOutputPath(char* path, size_t size, int slot) {
    int n = snprintf(path, size, "/tmp/sound%d.wav", slot);
    return n >= 0 && static_cast<size_t>(n) < size;
}
