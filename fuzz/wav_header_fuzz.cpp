// Fuzz target: the WAV header reader on arbitrary file contents, through openSoundFile as the server calls
// it, then a rewind and a first chunk read as the mixer does them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "sources/sound_source.h"
#include "sources/source_table.h"

static int memoryFile = -1;
static char memoryPath[64];

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    memoryFile = memfd_create("wav_header_fuzz", 0);
    if (memoryFile < 0) {
        perror("memfd_create");
        abort();
    }
    snprintf(memoryPath, sizeof memoryPath, "/proc/self/fd/%d", memoryFile);
    snprintf(sourceName, sizeof sourceName, "fuzz.wav");
    return 0;
}

static void check(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "wav_header_fuzz: %s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(memoryFile, 0) != 0 || pwrite(memoryFile, data, size, 0) != static_cast<ssize_t>(size))
        abort();

    // The tag search on exactly the bytes given: it must look at nothing beyond them.
    if (size > 0 && size < (1u << 20)) {
        unsigned char* copy = static_cast<unsigned char*>(malloc(size));
        memcpy(copy, data, size);
        int at = findTag(copy, "data", static_cast<int>(size));
        check(
            at == -1 || (at >= 0 && static_cast<size_t>(at) + 4 < size && memcmp(copy + at, "data", 4) == 0),
            "findTag gave an offset that does not hold the tag");
        free(copy);
    }

    SoundSource* source = openSoundFile(memoryPath);
    if (source == nullptr)
        return 0;
    check(source->kind == kWavKind, "accepted record without kind 3");
    check(source->dataSize > 0, "accepted record with a data size of 0 or less");
    check(source->bytesRemaining == kNeverStarted, "accepted record already started");
    check(sourceFormatTag(source) == 1, "accepted record that is not PCM");
    check(source->dataOffset == source->scanPos + 8 && source->dataOffset >= 8 &&
              source->dataOffset <= kSourceBufferSize,
          "data offset outside the header buffer");
    check(memcmp(source->dataTag, "data", 4) == 0, "data tag not copied");
    // Beyond the bytes read the buffer holds zeros, so the tag must come from the file's first 512 bytes.
    size_t tagAt = static_cast<size_t>(source->dataOffset) - 8;
    size_t headerBytes = size < 512 ? size : 512;
    check(tagAt + 4 <= headerBytes && memcmp(data + tagAt, "data", 4) == 0,
          "data tag not at the data offset");

    rewindSource(source);
    check(source->bytesRemaining == source->dataSize, "rewind did not restore the pass");
    int chunk = source->dataSize < kSourceBufferSize ? source->dataSize : kSourceBufferSize;
    size_t got = fread(source->buffer, 1, chunk, source->file);
    size_t expected = 0;
    if (static_cast<size_t>(source->dataOffset) < size)
        expected = size - source->dataOffset < static_cast<size_t>(chunk) ? size - source->dataOffset : chunk;
    check(got == expected, "first chunk not read from the data offset");
    fclose(source->file);
    free(source);
    return 0;
}
