// A source whose file is still being written, in-process: it is read no further than the bytes written, the
// pass waits where the writing stands while silence fills the chunk, and the final header's size counts once
// the writer is done.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sources/growing_source.h"
#include "sources/sound_source.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

// Sample bytes that tell their place: byte i holds (i * 7 + 3) & 0xFF, never a run of zeros.
std::string placeBytes(size_t from, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<char>(((from + i) * 7 + 3) & 0xFF);
    return bytes;
}

// One mixer step as the exact mixer takes it: the pass lowered before the read. The bytes of the sound
// delivered (the rest of the chunk must be silence) go to heard.
void mixStep(SoundSource* source, int bytes, std::string* heard) {
    if (source->bytesRemaining == kNeverStarted)
        rewindSource(source);
    int rem = source->bytesRemaining;
    if (rem <= 0)
        return;
    int chunk = rem < bytes ? rem : bytes;
    source->bytesRemaining = rem - chunk;
    sourceReadChunk(source, chunk, rem);
    int givenBack = source->bytesRemaining - (rem - chunk);
    ASSERT_GE(givenBack, 0);
    const char* at = reinterpret_cast<const char*>(source->buffer + source->chunkAt);
    heard->append(at, static_cast<size_t>(chunk - givenBack));
    for (int i = chunk - givenBack; i < chunk; i++)
        ASSERT_EQ(at[i], 0) << "no silence where the writing stood";
}

class GrowingSource : public ::testing::Test {
   protected:
    TempDir dir;
    std::string path = dir.file("growing.wav");
    WavFormat format;  // 22050 Hz 16-bit stereo
    FILE* writer = nullptr;

    // The header with dataSizeField, and the first written bytes of the sound.
    void begin(uint32_t dataSizeField, size_t written) {
        std::string image = wavCanonicalSized(format, dataSizeField, placeBytes(0, written));
        writer = fopen(path.c_str(), "w");
        ASSERT_NE(writer, nullptr);
        ASSERT_EQ(fwrite(image.data(), 1, image.size(), writer), image.size());
        fflush(writer);
    }
    void write(size_t from, size_t count) {
        std::string bytes = placeBytes(from, count);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), writer), bytes.size());
        fflush(writer);
    }
    void finalHeader(uint32_t dataSize) {
        std::string size = wavLe32(dataSize);
        ASSERT_EQ(fseek(writer, 40, SEEK_SET), 0);
        ASSERT_EQ(fwrite(size.data(), 1, 4, writer), 4u);
        fclose(writer);
        writer = nullptr;
    }
    void TearDown() override {
        if (writer)
            fclose(writer);
    }
};

TEST_F(GrowingSource, IsReadNoFurtherThanWrittenAndWaitsThere) {
    const size_t total = 40000;
    begin(total, 1000);
    SoundSource* source = growingSourceOpen(path.c_str());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->dataSize, static_cast<int32_t>(total));
    EXPECT_EQ(source->dataOffset, 44);
    EXPECT_EQ(source->convertedBytes, 0);
    EXPECT_EQ(growingSourceFollow(source), 1000);

    std::string heard;
    // 4096-byte chunks: the first ends in silence after the 1000 bytes written, and the pass waits.
    mixStep(source, 4096, &heard);
    EXPECT_EQ(heard.size(), 1000u);
    EXPECT_EQ(source->bytesRemaining, static_cast<int32_t>(total - 1000));
    mixStep(source, 4096, &heard);
    EXPECT_EQ(heard.size(), 1000u) << "read past the bytes written";

    // The writer goes on, a frame split across two writes: only whole frames count.
    write(1000, 3002);
    EXPECT_EQ(growingSourceFollow(source), 4000);
    mixStep(source, 4096, &heard);
    EXPECT_EQ(heard.size(), 4000u);
    write(4002, total - 4002);
    EXPECT_EQ(growingSourceFollow(source), static_cast<int32_t>(total));
    while (source->bytesRemaining > 0)
        mixStep(source, 4096, &heard);
    EXPECT_EQ(heard, placeBytes(0, total)) << "the sound heard is not the sound written, in order";
    closeSoundFile(source);
}

TEST_F(GrowingSource, AHeaderWithoutLengthTakesTheExpectedOneAndTheFinalCounts) {
    // The placeholders converters write while the length is unknown.
    for (uint32_t placeholder : {0u, 0x7FFFF000u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_FALSE(growingSizeKnown(static_cast<int32_t>(placeholder))) << placeholder;
    EXPECT_TRUE(growingSizeKnown(4));

    begin(0, 8000);
    SoundSource* source = growingSourceOpen(path.c_str());
    ASSERT_NE(source, nullptr) << "a header without a length is refused while it is written";
    EXPECT_FALSE(growingSizeKnown(source->dataSize));
    growingSourceExpect(source, 12000);
    EXPECT_EQ(growingSourceFollow(source), 8000);
    std::string heard;
    mixStep(source, 4096, &heard);
    mixStep(source, 4096, &heard);
    EXPECT_EQ(source->bytesRemaining, 12000 - 8000) << "the pass did not wait where the writing stood";

    // More was written than expected; the final header says so, and the pass in progress keeps its place.
    write(8000, 10000);
    EXPECT_EQ(growingSourceFollow(source), 12000) << "read past the length expected";
    finalHeader(18000);
    ASSERT_TRUE(growingSourceComplete(source));
    EXPECT_EQ(source->dataSize, 18000);
    EXPECT_EQ(source->convertedBytes, -1);
    EXPECT_EQ(source->bytesRemaining, 18000 - 8000);
    while (source->bytesRemaining > 0)
        mixStep(source, 4096, &heard);
    EXPECT_EQ(heard, placeBytes(0, 18000));
    closeSoundFile(source);
}

TEST_F(GrowingSource, AWriterThatStoppedShortLeavesWhatItWrote) {
    begin(40000, 6000);
    SoundSource* source = growingSourceOpen(path.c_str());
    ASSERT_NE(source, nullptr);
    growingSourceFollow(source);
    // Ended without its final header, two bytes into a frame.
    write(6000, 2);
    fclose(writer);
    writer = nullptr;
    ASSERT_TRUE(growingSourceComplete(source));
    EXPECT_EQ(source->dataSize, 6000);
    std::string heard;
    while (source->bytesRemaining != 0)
        mixStep(source, 4096, &heard);
    EXPECT_EQ(heard, placeBytes(0, 6000));
    closeSoundFile(source);
}

TEST_F(GrowingSource, AnIncompleteHeaderIsWaitedForQuietly) {
    writeFile(path, std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    std::string printed = captureStdout([&] { EXPECT_EQ(growingSourceOpen(path.c_str()), nullptr); });
    EXPECT_EQ(printed, "");
    // A record of the exact way is complete from its opening.
    writeFile(path, wavCanonical(format, placeBytes(0, 400)));
    SoundSource* complete = openSoundFile(path.c_str());
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->convertedBytes, -1);
    closeSoundFile(complete);
}

}  // namespace
