// Test-side WAV file writer: builds file images from chunks, with tags and sizes at chosen offsets, so tests
// describe their fixtures instead of shipping binary files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::string wavLe16(uint16_t value);
std::string wavLe32(uint32_t value);

// The 16 fields of a fmt chunk body; byte rate and block align follow from the others.
struct WavFormat {
    uint16_t formatTag = 1;  // 1 = PCM
    uint16_t channels = 2;
    uint32_t sampleRate = 22050;
    uint16_t bitsPerSample = 16;
};
std::string wavFmtBody(const WavFormat& format);

// tag, the size of body, body. No pad byte is added for an odd size.
std::string wavChunk(const std::string& tag, const std::string& body);
// tag, sizeField as given (it need not match body), body.
std::string wavChunkSized(const std::string& tag, uint32_t sizeField, const std::string& body);

// Copies bytes into image at offset, growing image with zero bytes as needed.
void wavPlace(std::string& image, size_t offset, const std::string& bytes);

// The canonical 44-byte header ("RIFF" at 0, "WAVE" at 8, "fmt " at 12 with size 16, "data" at 36) and data.
std::string wavCanonical(const WavFormat& format, const std::string& data);
// The same with the data size field set to dataSizeField while data holds what follows it.
std::string wavCanonicalSized(const WavFormat& format, uint32_t dataSizeField, const std::string& data);

// Interleaved stereo samples of a sine of hz at 22050 Hz, the same on both channels, at the given peak.
std::vector<int16_t> wavSineStereo(double seconds, int hz, int peak = 3000);
// Interleaved 16-bit samples (left first for stereo) as little-endian bytes.
std::string wavSampleBytes(const std::vector<int16_t>& samples);
// A canonical 16-bit stereo PCM file image of interleaved samples.
std::string wav16Stereo(const std::vector<int16_t>& samples, uint32_t sampleRate = 22050);
// Writes image to path; false when the file cannot be written completely.
bool wavWriteFile(const std::string& path, const std::string& image);
// Writes a canonical 16-bit stereo PCM file of interleaved samples.
bool writeWav16Stereo(const std::string& path, const std::vector<int16_t>& samples,
                      uint32_t sampleRate = 22050);
