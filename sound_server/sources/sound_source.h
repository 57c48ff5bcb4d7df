// One registered sound: its converted WAV file, the validated header and the playing position.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr uint32_t kWavKind = 3;
constexpr int kSourceBufferSize = 8192;
constexpr int kNeverStarted = -20000;

struct SoundSource {
    uint32_t kind;  // 3 once the header is accepted
    FILE* file;
    unsigned char buffer[kSourceBufferSize];  // header bytes first, then sample chunks
    int32_t scanPos;
    int32_t dataOffset;
    float pitch;
    int32_t bytesRemaining;    // -20000 until the first rewind, then dataSize down to 0
    int32_t amplitude;         // client's value x 100
    int32_t balance;           // client's value x 100; 50 is centre
    unsigned char format[24];  // bytes from the "fmt " tag on, little-endian fields
    unsigned char dataTag[4];
    int32_t dataSize;  // > 0 in every accepted record
};

// Fields of the format copy, read little-endian.
uint16_t sourceFormatTag(const SoundSource* source);
uint32_t sourceByteRate(const SoundSource* source);
uint16_t sourceBitsPerSample(const SoundSource* source);

SoundSource* openSoundFile(const char* path);
int readWavHeader(SoundSource* source);
int findTag(const unsigned char* start, const char* tag, int window);
void rewindSource(SoundSource* source);
