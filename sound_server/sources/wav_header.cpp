// The WAV header reader: the chunk-tag search, validation of a freshly opened file's header and the
// fields of the format copy.
#include <cstring>

#include "sources/sound_source.h"
#include "sources/source_table.h"

// Each tag is looked for in this many bytes from where the previous one stood.
constexpr int kTagWindow = 512;
constexpr int kFormatCopySize = 24;
// Highest start of the data window for which a tag found at its last offset (start + 507) is read with its
// size field (up to start + 514) inside buffer.
constexpr int64_t kLastDataWindowStart = kSourceBufferSize - 515;

static uint16_t readLe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t sourceFormatTag(const SoundSource* source) {
    return readLe16(source->format + 8);
}

uint32_t sourceByteRate(const SoundSource* source) {
    return readLe32(source->format + 16);
}

uint16_t sourceBitsPerSample(const SoundSource* source) {
    return readLe16(source->format + 22);
}

int32_t sourceFmtChunkSize(const SoundSource* source) {
    return static_cast<int32_t>(readLe32(source->format + 4));
}

int findTag(const unsigned char* start, const char* tag, int window) {
    int len = static_cast<int>(strlen(tag));
    // The last offset tried is window - len - 1, one short of the last place the tag would fit.
    for (int i = 0; i < window - len; i++) {
        if (memcmp(start + i, tag, len) == 0)
            return i;
    }
    return -1;
}

static int wavRefuse(const char* message) {
    printf(message, sourceName);
    return -1;
}

// Steps of the header read up to the data chunk's size: nullptr when the header is found, else the refusal's
// message. The size itself is not judged.
static const char* wavLocate(SoundSource* source) {
    unsigned char* buffer = source->buffer;
    // A short read is not detected: the search works on whatever stands in buffer.
    size_t got = fread(buffer, 1, kTagWindow, source->file);
    (void)got;

    int r = findTag(buffer, "RIFF", kTagWindow);
    if (r == -1)
        return "SoundEngine:not a RIFF file\n\t%s\n";
    source->scanPos = r;

    int w = findTag(buffer + source->scanPos, "WAVE", kTagWindow);
    if (w == -1)
        return "SoundEngine:not a WAVE file\n\t%s\n";
    source->scanPos += w;

    // scanPos is at most 1014 here, so the fmt window and the copy stay well inside buffer.
    int f = findTag(buffer + source->scanPos, "fmt ", kTagWindow);
    if (f == -1)
        return "SoundServer:no fmt found in WAVE file\n\t%s\n";
    source->scanPos += f;

    memcpy(source->format, buffer + source->scanPos, kFormatCopySize);
    if (sourceFormatTag(source) != 1)
        return "SoundServer:compressed WAV not handled yet\n\t%s\n";

    // The chunk size comes from the file and may be anything a signed 32-bit field holds.
    int64_t dataWindow = static_cast<int64_t>(source->scanPos) + sourceFmtChunkSize(source) + 8;
    if (dataWindow < 0 || dataWindow > kLastDataWindowStart)
        return "SoundServer:no data found in WAVE file\n\t%s\n";
    source->scanPos = static_cast<int32_t>(dataWindow);

    int d = findTag(buffer + source->scanPos, "data", kTagWindow);
    if (d == -1)
        return "SoundServer:no data found in WAVE file\n\t%s\n";
    source->scanPos += d;

    memcpy(source->dataTag, buffer + source->scanPos, 4);
    source->dataSize = static_cast<int32_t>(readLe32(buffer + source->scanPos + 4));
    return nullptr;
}

int readWavHeader(SoundSource* source) {
    const char* refusal = wavLocate(source);
    if (refusal == nullptr && source->dataSize <= 0)
        refusal = "SoundServer:WAV DataChunk size invalid\n\t%s\n";
    if (refusal != nullptr)
        return wavRefuse(refusal);
    source->dataOffset = source->scanPos + 8;
    return kWavKind;
}

int readWavHeaderQuietly(SoundSource* source) {
    if (wavLocate(source) != nullptr)
        return -1;
    source->dataOffset = source->scanPos + 8;
    return kWavKind;
}
