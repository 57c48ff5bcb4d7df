// The WAV sound source: format fields of an accepted record.
#include "sources/sound_source.h"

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
