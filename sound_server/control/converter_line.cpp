// Building the converter run of a "REGS" command: name, rate, command line and the output file.
#include "control/converter_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int converterReadName(const char* text, int length, char* name) {
    int taken = 0;
    int i = 5;
    for (;;) {
        if (taken >= kConverterNameLimit)
            break;
        // The text's last character never joins the name.
        if (i >= length - 1)
            break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Blank and control bytes end the name; bytes 0x80..0xFF are part of UTF-8 names and stay.
        if (c >= 0x01 && c <= 0x20)
            break;
        name[taken++] = static_cast<char>(c);
        i++;
    }
    name[taken] = '\0';
    // A text shorter than index 5 has its numbers, if any, at its end.
    return i < length ? i : (length > 0 ? length : 0);
}

int converterReadNumbers(const char* from, int* slot, int* loopFlag, float* pitch) {
    float unused1, unused2;
    int n = sscanf(from, " %d %d %f %f %f", slot, loopFlag, pitch, &unused1, &unused2);
    return n < 0 ? 0 : n;
}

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

bool converterBuildLine(char* line, size_t size, const char* name, int rate, int slot) {
    const char* prefix = name[0] == '/' ? "" : "./";
    int n =
        snprintf(line, size, "/usr/bin/sox %s%s -r %d -c2 -b 16 /tmp/sound%d.wav", prefix, name, rate, slot);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool converterOutputPath(char* path, size_t size, int slot) {
    int n = snprintf(path, size, "/tmp/sound%d.wav", slot);
    return n >= 0 && static_cast<size_t>(n) < size;
}

int converterPrepareOutput(const char* path) {
    // The directory is writable by every user: a link or a stale file planted there must neither be
    // followed by the converter nor be played after a failed conversion. Unlinking a link removes the
    // link only; its target stays as it was.
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        printf("SoundServer:cannot create the converter's output file %s: %s\n", path, strerror(errno));
        return -1;
    }
    close(fd);
    return 0;
}
