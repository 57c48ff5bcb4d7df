// Building the converter run of a "REGS" command: rate, command line and the output path of the slot.
#include "control/converter_line.h"

#include <cmath>
#include <cstdio>

int converterRate(float* pitch) {
    double p = *pitch;
    if (std::isnan(p) || (p >= 0.98 && p <= 1.01))
        return kPlayRate;
    if (p < 0.01) {
        *pitch = 1.0f;
        return kPlayRate;
    }
    // The quotient in float on purpose (0.3 gives 73500, not 73499); it lies within 0..2205000 here, and
    // plus infinity gives 0.
    float quotient = static_cast<float>(kPlayRate) / *pitch;
    return static_cast<int>(quotient);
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
