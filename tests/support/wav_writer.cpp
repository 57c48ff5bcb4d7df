// Test-side WAV file writer: chunk images, placement at offsets and canonical 16-bit files.
#include "wav_writer.h"

#include <cmath>
#include <cstdio>

// Builds WAV images in memory as byte strings and writes them to disk. The little-endian helpers
// feed the chunk builders, which nest into a whole file image; samples become bytes first and are
// then wrapped as the data chunk. Size fields can be given separately from the bytes, so an image
// may state a size its data does not have.
std::string wavLe16(uint16_t value) {
    std::string s(2, '\0');
    s[0] = static_cast<char>(value & 0xff);
    s[1] = static_cast<char>(value >> 8);
    return s;
}

std::string wavLe32(uint32_t value) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return s;
}

std::string wavFmtBody(const WavFormat& format) {
    // For 16-bit stereo this is 2 * (16 / 8) = 4 bytes per frame, which at 22050 Hz makes a byte
    // rate of 88200.
    uint16_t blockAlign = static_cast<uint16_t>(format.channels * (format.bitsPerSample / 8));
    return wavLe16(format.formatTag) + wavLe16(format.channels) + wavLe32(format.sampleRate) +
           wavLe32(format.sampleRate * blockAlign) + wavLe16(blockAlign) + wavLe16(format.bitsPerSample);
}

std::string wavChunk(const std::string& tag, const std::string& body) {
    return wavChunkSized(tag, static_cast<uint32_t>(body.size()), body);
}

std::string wavChunkSized(const std::string& tag, uint32_t sizeField, const std::string& body) {
    return tag + wavLe32(sizeField) + body;
}

void wavPlace(std::string& image, size_t offset, const std::string& bytes) {
    if (image.size() < offset + bytes.size())
        image.resize(offset + bytes.size(), '\0');
    // The resize above guarantees that the replaced range exists, so the image keeps its length
    // and bytes outside the range stay as they were.
    image.replace(offset, bytes.size(), bytes);
}

std::string wavCanonical(const WavFormat& format, const std::string& data) {
    return wavCanonicalSized(format, static_cast<uint32_t>(data.size()), data);
}

std::string wavCanonicalSized(const WavFormat& format, uint32_t dataSizeField, const std::string& data) {
    // The RIFF size counts the bytes really present, 36 plus the data length, even when
    // dataSizeField says otherwise.
    return wavChunk(
        "RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(format)) + wavChunkSized("data", dataSizeField, data));
}

std::string wavSampleBytes(const std::vector<int16_t>& samples) {
    std::string s;
    s.reserve(samples.size() * 2);
    for (int16_t v : samples)
        s += wavLe16(static_cast<uint16_t>(v));
    return s;
}

std::string wav16Stereo(const std::vector<int16_t>& samples, uint32_t sampleRate) {
    WavFormat format;
    format.sampleRate = sampleRate;
    return wavCanonical(format, wavSampleBytes(samples));
}

bool wavWriteFile(const std::string& path, const std::string& image) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool complete = fwrite(image.data(), 1, image.size(), f) == image.size();
    // fclose comes first so that the file is closed after a short write too, and its result counts
    // because buffered bytes may fail only then.
    return fclose(f) == 0 && complete;
}

bool writeWav16Stereo(const std::string& path, const std::vector<int16_t>& samples, uint32_t sampleRate) {
    return wavWriteFile(path, wav16Stereo(samples, sampleRate));
}

std::vector<int16_t> wavSineStereo(double seconds, int hz, int peak) {
    std::vector<int16_t> s;
    // The frame count is cut to a whole number: 0.5 s gives 11025 frames, hence 22050 values.
    for (int i = 0; i < static_cast<int>(seconds * 22050); i++) {
        int16_t v = static_cast<int16_t>(peak * sin(2 * M_PI * hz * i / 22050.0));
        s.push_back(v);
        s.push_back(v);
    }
    return s;
}
