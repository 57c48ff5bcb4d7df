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
    // The read-ahead: sample bytes of the current pass read into buffer but not yet mixed, aheadBytes of
    // them from aheadAt on, and where the chunk being mixed starts. aheadWhole is 1 while buffer holds all
    // of the sample data from its first byte on, read in one pass.
    int32_t aheadAt;
    int32_t aheadBytes;
    int32_t chunkAt;
    int32_t aheadWhole;
    // While the converter still writes the file: the sample bytes written so far, never more than dataSize,
    // and never read past. -1 for a complete file (every record of the exact way).
    int32_t convertedBytes;
};

// Fields of the format copy, read little-endian.
uint16_t sourceFormatTag(const SoundSource* source);
uint32_t sourceByteRate(const SoundSource* source);
uint16_t sourceBitsPerSample(const SoundSource* source);
// Bytes of the fmt chunk behind its size field; any signed 32-bit value a file holds.
int32_t sourceFmtChunkSize(const SoundSource* source);

// A new record with bytesRemaining -20000 and its file just behind the header bytes, or nullptr. A refused
// header is reported on stdout with sourceName; a failed open prints nothing.
SoundSource* openSoundFile(const char* path);
// Closes the record's file and frees the record, which nothing else may hold. Accepts nullptr.
void closeSoundFile(SoundSource* source);
// Fills the record from the freshly opened file: 3 when the header is accepted, -1 (after a message) when
// not.
int readWavHeader(SoundSource* source);
// The same for a file its converter is still writing: prints nothing, and takes any data size, which a
// converter that does not know the length yet writes as 0 or a placeholder.
int readWavHeaderQuietly(SoundSource* source);
// Offset of the first match of tag at start + 0 .. start + window - len - 1, or -1.
int findTag(const unsigned char* start, const char* tag, int window);
// Back to the first sample: bytesRemaining = dataSize, file at dataOffset, nothing read ahead; or, where
// the whole sample data is in the buffer, all of it read ahead and the file left where it stands. Accepts
// nullptr.
void rewindSource(SoundSource* source);
// The next chunk bytes (1..8192) of the pass at buffer + chunkAt, whose passLeft bytes from the chunk on are
// still to be mixed. Reads as much of the pass as the buffer holds at once, never beyond the pass. A short
// read is not detected: the chunk then holds whatever stood in the buffer. Of a file still being written
// (convertedBytes >= 0), no byte past the written ones is read: the chunk then ends in silence, and the pass
// gives those bytes back (bytesRemaining grows by them), so it goes on from where the writing stands.
void sourceReadChunk(SoundSource* source, int chunk, int passLeft);
