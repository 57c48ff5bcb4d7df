// The WAV sound source in-process: tag search, header acceptance and refusal with their exact messages,
// opening, and rewinding, on WAV files the tests write from descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

// Deliberately not the path that is opened: the messages must name the client's file.
const std::string kName = "scene/bell.wav";

// Writes small WAV images into a temporary directory, opens them with openSoundFile or
// readWavHeader, and compares the resulting record and the captured standard output with exact
// expectations. Builders at the top make images and expected messages; headerCases combines them
// into a table that one test walks, while others try the tag search on bare memory and rewinding
// on an open source. Messages take their name from the global sourceName, so a test that opens a
// file sets it first. A record returned by openSoundFile belongs to the test, which closes its
// file and then frees it.
void setSourceName(const std::string& name) {
    snprintf(sourceName, sizeof(sourceName), "%s", name.c_str());
}

// The count includes the dot entries and the descriptor opendir itself holds, so only the
// difference between two calls says anything: equal counts before and after a refused open mean
// its file was closed again.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr)
        n++;
    if (d != nullptr)
        closedir(d);
    return n;
}

// The header reader's message followed by the line of the opener, both naming kName.
std::string refusal(const std::string& readerMessage) {
    // readWavHeader alone prints only the part up to the first name and its newline; the
    // unknown-file-type line is added when openSoundFile gives up.
    return readerMessage + "\n\t" + kName + "\n" + "unknown file type: " + kName + "\n";
}

const std::string kNotRiff = "SoundEngine:not a RIFF file";
const std::string kNotWave = "SoundEngine:not a WAVE file";
const std::string kNoFmt = "SoundServer:no fmt found in WAVE file";
const std::string kCompressed = "SoundServer:compressed WAV not handled yet";
const std::string kNoData = "SoundServer:no data found in WAVE file";
const std::string kBadSize = "SoundServer:WAV DataChunk size invalid";

const WavFormat kPcm;  // 16-bit stereo PCM at 22050 Hz: byte rate 88200
// None of the four tags searched for contains the letter Z (0x5A), so the payload cannot be taken
// for a chunk.
const std::string kData(1000, '\x5a');

WavFormat withTag(uint16_t tag) {
    WavFormat f;
    f.formatTag = tag;
    return f;
}

std::string canonical() {
    return wavCanonical(kPcm, kData);
}

// RIFF/WAVE and a fmt chunk whose size field is fmtSize, then a data chunk directly behind the 16 body bytes.
std::string withFmtSize(uint32_t fmtSize) {
    // The body stays 16 bytes whatever the size field claims, so the data tag is at 12 + 8 + 16 =
    // 36 while the start of the reader's search moves with fmtSize.
    return wavChunk("RIFF",
                    "WAVE" + wavChunkSized("fmt ", fmtSize, wavFmtBody(kPcm)) + wavChunk("data", kData));
}

std::string atOffset(size_t offset, const std::string& bytes) {
    std::string image;
    wavPlace(image, offset, bytes);
    return image;
}

struct HeaderCase {
    const char* name;
    std::string image;
    bool accepted;
    int32_t dataOffset;  // when accepted
    int32_t dataSize;    // when accepted
    std::string output;
};

std::vector<HeaderCase> headerCases() {
    // RIFF stands at 0 and WAVE fills bytes 508 to 511, the last four of the 512 read; a 512-byte
    // window tries offsets up to 507 only, so the tag goes unfound.
    std::string waveAt508 = wavChunkSized("RIFF", 1000, "");
    wavPlace(waveAt508, 508, "WAVE" + wavChunk("fmt ", wavFmtBody(kPcm)) + wavChunk("data", kData));
    // Offsets follow from the chunk sizes. With LIST: 12 + 24 + (8 + 26) + 8 = 78; with an 18-byte
    // fmt body: 12 + 26 + 8 = 46. A data size must be above 0 as a signed 32-bit number, so 2^31
    // is refused and 2147483647 passes although the file holds 1000 bytes of data. A fmt size of
    // -20 starts the data search at 0 and finds the tag at 36, while 7658 starts it at 7678, one
    // past the highest start allowed.
    return {
        {"canonical 44-byte header", canonical(), true, 44, 1000, ""},
        {"LIST chunk of 26 bytes before data",
         wavChunk("RIFF",
                  "WAVE" + wavChunk("fmt ", wavFmtBody(kPcm)) +
                      wavChunk("LIST", "INFOISFT" + wavLe32(14) + std::string("converter 1\0\0\0", 14)) +
                      wavChunk("data", kData)),
         true, 78, 1000, ""},
        {"fmt size 18 with extra-size field",
         wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(kPcm) + wavLe16(0)) + wavChunk("data", kData)),
         true, 46, 1000, ""},
        {"header behind 100 leading bytes", atOffset(100, canonical()), true, 144, 1000, ""},
        // Found at the window's last offset; its WAVE lies beyond the 512 bytes read.
        {"RIFF at 507", atOffset(507, canonical()), false, 0, 0, refusal(kNotWave)},
        {"RIFF at 508, inside the bytes read", atOffset(508, canonical()), false, 0, 0, refusal(kNotRiff)},
        {"WAVE at 508 from RIFF", waveAt508, false, 0, 0, refusal(kNotWave)},
        {"no fmt chunk",
         wavChunk("RIFF", "WAVE" + wavChunk("junk", std::string(16, 'j')) + wavChunk("data", kData)), false,
         0, 0, refusal(kNoFmt)},
        {"format tag 3", wavCanonical(withTag(3), kData), false, 0, 0, refusal(kCompressed)},
        {"format tag 65534", wavCanonical(withTag(65534), kData), false, 0, 0, refusal(kCompressed)},
        {"data size 0", wavCanonicalSized(kPcm, 0, kData), false, 0, 0, refusal(kBadSize)},
        {"data size FF FF FF FF", wavCanonicalSized(kPcm, 0xFFFFFFFFu, kData), false, 0, 0,
         refusal(kBadSize)},
        {"data size 2^31", wavCanonicalSized(kPcm, 0x80000000u, kData), false, 0, 0, refusal(kBadSize)},
        {"data size 2147483647", wavCanonicalSized(kPcm, 2147483647u, kData), true, 44, 2147483647, ""},
        {"no data chunk", wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(kPcm)) + kData), false, 0, 0,
         refusal(kNoData)},
        // The data window starts at 12 + size + 8.
        {"fmt size puts data window at buffer start", withFmtSize(static_cast<uint32_t>(-20)), true, 44, 1000,
         ""},
        {"fmt size puts data window one before buffer", withFmtSize(static_cast<uint32_t>(-21)), false, 0, 0,
         refusal(kNoData)},
        {"fmt size most negative", withFmtSize(0x80000000u), false, 0, 0, refusal(kNoData)},
        {"fmt size past buffer end", withFmtSize(7658), false, 0, 0, refusal(kNoData)},
        {"fmt size most positive", withFmtSize(0x7FFFFFFFu), false, 0, 0, refusal(kNoData)},
        // Short files: the windows reach into the cleared rest of the buffer.
        {"empty file", "", false, 0, 0, refusal(kNotRiff)},
        {"cut inside the format fields", canonical().substr(0, 20), false, 0, 0, refusal(kCompressed)},
        {"cut before the data tag", canonical().substr(0, 30), false, 0, 0, refusal(kNoData)},
        {"cut before the data size", canonical().substr(0, 40), false, 0, 0, refusal(kBadSize)},
        // A short read goes unnoticed: the size is E8 from the file and zeros from the buffer.
        {"cut inside the data size", canonical().substr(0, 41), true, 44, 0xE8, ""},
    };
}

TEST(WavHeader, AcceptsAndRefusesWithExactMessages) {
    TempDir dir;
    setSourceName(kName);
    for (const auto& c : headerCases()) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("sound0.wav");
        ASSERT_TRUE(wavWriteFile(path, c.image));
        int descriptorsBefore = openDescriptors();
        SoundSource* source = nullptr;
        std::string out = captureStdout([&] { source = openSoundFile(path.c_str()); });
        EXPECT_EQ(out, c.output);
        // A refusal must give up both the record and the file; continue keeps the checks below off
        // the null pointer.
        if (!c.accepted) {
            EXPECT_EQ(source, nullptr);
            EXPECT_EQ(openDescriptors(), descriptorsBefore) << "refused file left open";
            continue;
        }
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->kind, 3u);
        EXPECT_EQ(source->dataOffset, c.dataOffset);
        EXPECT_EQ(source->dataSize, c.dataSize);
        // scanPos is left on the data tag: its 4 letters and the 4-byte size lie between it and
        // the samples, so a data offset of 44 gives 36.
        EXPECT_EQ(source->scanPos, c.dataOffset - 8);
        // Opening does not start a pass; this value stays until rewindSource replaces it with the
        // data size.
        EXPECT_EQ(source->bytesRemaining, -20000);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(source->dataTag), 4), "data");
        EXPECT_EQ(sourceFormatTag(source), 1);
        EXPECT_EQ(sourceByteRate(source), 88200u);
        EXPECT_EQ(sourceBitsPerSample(source), 16);
        // The file stands behind the header read, not at the samples.
        EXPECT_EQ(ftell(source->file), static_cast<long>(std::min<size_t>(512, c.image.size())));
        fclose(source->file);
        free(source);
    }
}

TEST(WavHeader, FormatCopyHoldsTheBytesFromTheFmtTag) {
    TempDir dir;
    setSourceName(kName);
    WavFormat mono8;
    mono8.channels = 1;
    mono8.sampleRate = 11025;
    mono8.bitsPerSample = 8;
    // Three leading bytes move the fmt tag to 15, so a copy taken from the fixed offset 12 would
    // not match.
    std::string image = atOffset(3, wavCanonical(mono8, kData));
    std::string path = dir.file("mono.wav");
    ASSERT_TRUE(wavWriteFile(path, image));
    SoundSource* source = openSoundFile(path.c_str());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(source->format), 24), image.substr(3 + 12, 24));
    EXPECT_EQ(sourceByteRate(source), 11025u);
    EXPECT_EQ(sourceBitsPerSample(source), 8);
    EXPECT_EQ(sourceFmtChunkSize(source), 16);
    fclose(source->file);
    free(source);
}

// Only the first 512 bytes come from the file, so a data tag near the buffer's end is planted by the test.
TEST(WavHeader, DataWindowMayStartAtMost7677) {
    TempDir dir;
    setSourceName(kName);
    struct WindowCase {
        int start;
        int result;
        std::string output;
    } cases[] = {
        {7677, 3, ""},
        {7678, -1, kNoData + "\n\t" + kName + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        std::string path = dir.file("window.wav");
        // The window starts at 12 + size + 8, hence size = start - 20: 7657 for 7677 and 7658 for
        // 7678.
        ASSERT_TRUE(wavWriteFile(
            path, wavChunk("RIFF", "WAVE" + wavChunkSized("fmt ", c.start - 20, wavFmtBody(kPcm)))));
        // The reader is called directly because the planted tag has to be in the buffer before it
        // runs. Value-initialising clears a plain record, so the rest of the buffer offers no
        // other tag.
        auto source = std::make_unique<SoundSource>();
        source->file = fopen(path.c_str(), "r");
        ASSERT_NE(source->file, nullptr);
        // At offset 507 from 7677 and 506 from 7678: inside either window, size field ending at the last
        // byte.
        memcpy(source->buffer + 8184, "data\xf4\x01\0\0", 8);
        int result = 0;
        std::string out = captureStdout([&] { result = readWavHeader(source.get()); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.output);
        // The samples begin at 8184 + 8 = 8192, and F4 01 00 00 read low byte first is 500.
        if (result == 3) {
            EXPECT_EQ(source->dataOffset, 8192);
            EXPECT_EQ(source->dataSize, 500);
        }
        fclose(source->file);
    }
}

struct TagCase {
    const char* name;
    int window;
    std::vector<int> placed;  // offsets at which the tag is written into an area of exactly window bytes
    std::string tag;
    int expected;
};

// The offsets tried are 0 to window - length - 1: for 512 and 4 up to 507, for 8 and 4 up to 3,
// for 4 and 4 none.
TEST(FindTag, TriesOffsetsBelowWindowMinusLength) {
    const TagCase cases[] = {
        {"512 window, tag at 507", 512, {507}, "RIFF", 507},
        {"512 window, tag at 508 lies inside but is not tried", 512, {508}, "RIFF", -1},
        {"tag at 0", 512, {0}, "data", 0},
        {"window 8, tag at 3", 8, {3}, "fmt ", 3},
        {"window 8, tag at 4", 8, {4}, "fmt ", -1},
        {"window equal to tag length tries nothing", 4, {0}, "WAVE", -1},
        {"lowest match wins", 512, {100, 10}, "data", 10},
        {"no tag", 512, {}, "data", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized exactly so that the sanitizer build reports any read past the window.
        std::unique_ptr<unsigned char[]> area(new unsigned char[c.window]);
        memset(area.get(), 'x', c.window);
        // Written in the order listed, so {100, 10} shows that the lowest offset counts and not
        // the first one written.
        for (int at : c.placed)
            memcpy(area.get() + at, c.tag.data(), c.tag.size());
        EXPECT_EQ(findTag(area.get(), c.tag.c_str(), c.window), c.expected);
    }
}

// A search that skips everything it compared would miss these: RIF at 1 fails on the R at 4, and
// that R begins the real tag.
TEST(FindTag, MatchesAfterAPartialTag) {
    const unsigned char area[] = "xRIFRIFFxxxx";
    EXPECT_EQ(findTag(area, "RIFF", 12), 4);
    const unsigned char spaced[] = "fmtxfmt xxxx";
    EXPECT_EQ(findTag(spaced, "fmt ", 12), 4);
}

TEST(OpenSoundFile, PathThatCannotBeOpenedPrintsNothing) {
    TempDir dir;
    setSourceName(kName);
    // Starts non-null so that the null checked below can only come from openSoundFile.
    SoundSource* source = reinterpret_cast<SoundSource*>(1);
    std::string missing = dir.file("missing.wav");
    std::string out = captureStdout([&] { source = openSoundFile(missing.c_str()); });
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(out, "");
}

// Linux lets a directory be opened for reading but fails the read itself, so nothing fills the
// buffer and the RIFF search finds no tag.
TEST(OpenSoundFile, DirectoryIsRefusedAsNotRiff) {
    TempDir dir;
    setSourceName("other name");
    SoundSource* source = reinterpret_cast<SoundSource*>(1);
    int descriptorsBefore = openDescriptors();
    std::string out = captureStdout([&] { source = openSoundFile(dir.path.c_str()); });
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(out, "SoundEngine:not a RIFF file\n\tother name\nunknown file type: other name\n");
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// Neighbours differ by 7, so a read that starts at the wrong sample shows up; 1000 samples run
// from -3000 to 3993 without leaving 16 bits.
std::vector<int16_t> ramp(int count) {
    std::vector<int16_t> samples(count);
    for (int i = 0; i < count; i++)
        samples[i] = static_cast<int16_t>(i * 7 - 3000);
    return samples;
}

// Reads count interleaved samples from where the source's file stands.
std::vector<int16_t> readSamples(SoundSource* source, int count) {
    // Borrows the record's own buffer, overwriting the header bytes, so count * 2 bytes must fit
    // in it. At the end of the file got is smaller than count and the result is shorter.
    size_t got = fread(source->buffer, 2, count, source->file);
    std::vector<int16_t> samples(got);
    for (size_t i = 0; i < got; i++)
        samples[i] = static_cast<int16_t>(source->buffer[2 * i] | (source->buffer[2 * i + 1] << 8));
    return samples;
}

TEST(RewindSource, RestartsThePassFromTheFirstSample) {
    TempDir dir;
    setSourceName(kName);
    std::vector<int16_t> samples = ramp(1000);
    std::string path = dir.file("ramp.wav");
    ASSERT_TRUE(writeWav16Stereo(path, samples));
    SoundSource* source = openSoundFile(path.c_str());
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->bytesRemaining, -20000);

    // The first rewind readies the opened record for a pass: 1000 samples of 2 bytes give 2000,
    // and the file moves back from behind the header read to 44.
    rewindSource(source);
    EXPECT_EQ(source->bytesRemaining, 2000);
    EXPECT_EQ(ftell(source->file), 44);
    EXPECT_EQ(readSamples(source, 4), std::vector<int16_t>(samples.begin(), samples.begin() + 4));

    // In the middle of a pass, as the mixer leaves it.
    readSamples(source, 300);
    // The 4 and 300 samples read since the rewind are 608 bytes.
    source->bytesRemaining -= 608;
    rewindSource(source);
    EXPECT_EQ(source->bytesRemaining, 2000);
    EXPECT_EQ(ftell(source->file), 44);
    EXPECT_EQ(readSamples(source, 4), std::vector<int16_t>(samples.begin(), samples.begin() + 4));

    // After a finished pass.
    readSamples(source, 2000);
    // The read before asked for 2000 samples with 996 left, so the file also stands at its end and
    // the rewind has to bring it back.
    source->bytesRemaining = 0;
    rewindSource(source);
    EXPECT_EQ(source->bytesRemaining, 2000);
    EXPECT_EQ(ftell(source->file), 44);

    // An empty slot hands over no record; nothing else is touched.
    rewindSource(nullptr);
    EXPECT_EQ(source->bytesRemaining, 2000);
    EXPECT_EQ(ftell(source->file), 44);
    fclose(source->file);
    free(source);
}

// The data header follows 12 + 24 + 34 bytes, so the samples begin at 78; a fixed 44 would land
// inside the LIST chunk.
TEST(RewindSource, SeeksToTheDataBehindPassedOverChunks) {
    TempDir dir;
    setSourceName(kName);
    std::string samples = wavSampleBytes({1, -1, 2, -2});
    std::string path = dir.file("list.wav");
    ASSERT_TRUE(wavWriteFile(
        path, wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(kPcm)) +
                                   wavChunk("LIST", std::string(26, 'L')) + wavChunk("data", samples))));
    SoundSource* source = openSoundFile(path.c_str());
    ASSERT_NE(source, nullptr);
    rewindSource(source);
    EXPECT_EQ(ftell(source->file), 78);
    EXPECT_EQ(source->bytesRemaining, 8);
    EXPECT_EQ(readSamples(source, 4), (std::vector<int16_t>{1, -1, 2, -2}));
    fclose(source->file);
    free(source);
}

}  // namespace
