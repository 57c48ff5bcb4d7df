// The block mixer in-process: slot walking and decay, streaming and looping within a block, and the one write
// per block, on sources opened from WAV files that the tests write.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/server_reset.h"
#include "output/block_mixer.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

std::string le16(const std::vector<int16_t>& samples) {
    return wavSampleBytes(samples);
}

// Amplitude 98 at balance 50 has a gain of exactly 1: the block holds the source's own samples.
constexpr int kUnitAmplitude = 98;

// Interleaved frames k = 0..frames-1 with left k + 1 and right -(k + 1), so every sample tells its position.
std::vector<int16_t> ramp(int frames) {
    std::vector<int16_t> s;
    for (int k = 0; k < frames; k++) {
        s.push_back(static_cast<int16_t>(k + 1));
        s.push_back(static_cast<int16_t>(-(k + 1)));
    }
    return s;
}

// The mixer against the device: a regular file stands for it, so every write can be read back.
class Mixer : public ::testing::Test {
   protected:
    TempDir dir;
    int deviceFd = -1;
    off_t readOffset = 0;

    void SetUp() override {
        serverReset();
        readOffset = 0;
        deviceFd = open(dir.file("device").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(deviceFd, 0);
        dspFd = deviceFd;
    }

    void TearDown() override {
        dspFd = -1;
        close(deviceFd);
        serverReset();
    }

    // Registers a source of interleaved samples in slot, switched on, as the dispatcher would.
    SoundSource* addSource(int slot, const std::vector<int16_t>& samples, int amplitude, bool loop = false,
                           int balance = 50, uint16_t bits = 16) {
        std::string path = dir.file("slot" + std::to_string(slot) + ".wav");
        WavFormat format;
        format.bitsPerSample = bits;
        EXPECT_TRUE(wavWriteFile(path, wavCanonical(format, le16(samples))));
        SoundSource* s = openSoundFile(path.c_str());
        EXPECT_NE(s, nullptr);
        if (s == nullptr)
            return nullptr;
        s->amplitude = amplitude;
        s->balance = balance;
        sources[slot] = s;
        registered[slot] = 1;
        active[slot] = 1;
        looping[slot] = loop ? 1 : 0;
        if (slot > maxSource)
            maxSource = slot;
        return s;
    }

    // Bytes written to the device since the previous call.
    std::string written() {
        struct stat st;
        fstat(deviceFd, &st);
        std::string bytes(static_cast<size_t>(st.st_size - readOffset), '\0');
        ssize_t n = pread(deviceFd, &bytes[0], bytes.size(), readOffset);
        readOffset = st.st_size;
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }

    std::vector<int16_t> writtenSamples() {
        std::string bytes = written();
        std::vector<int16_t> s(bytes.size() / 2);
        if (!s.empty())
            memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }

    // One block as the pacing renders it: all 8192 samples cleared, then mixed and written.
    std::vector<int16_t> block(int len = 4096) {
        memset(mixBuffer, 0, sizeof mixBuffer);
        mixBlock(len);
        return writtenSamples();
    }
};

// ---- addToStreaming ----

TEST_F(Mixer, AddToStreamingMixesWholeSamplesAtPos) {
    SoundSource* s = addSource(0, {1}, kUnitAmplitude);
    ASSERT_NE(s, nullptr);
    std::string bytes = le16({100, -200, 300});
    memcpy(s->buffer, bytes.data(), bytes.size());
    mixBuffer[10] = 7;
    mixBuffer[12] = 9;
    addToStreaming(0, 5, 10);  // an odd count: two samples, the fifth byte ignored
    EXPECT_EQ(mixBuffer[9], 0);
    EXPECT_EQ(mixBuffer[10], 107);
    EXPECT_EQ(mixBuffer[11], -200);
    EXPECT_EQ(mixBuffer[12], 9);
    addToStreaming(0, 1, 10);  // less than one sample: nothing
    EXPECT_EQ(mixBuffer[10], 107);
}

TEST_F(Mixer, OtherSampleSizesAreRefusedButStillAdvance) {
    SoundSource* s = addSource(0, std::vector<int16_t>(512, 1000), kUnitAmplitude, false, 50, 8);
    ASSERT_NE(s, nullptr);
    std::vector<int16_t> out;
    std::string printed = captureStdout([&] { out = block(); });
    EXPECT_EQ(printed, "woops, addToStreaming not for this type\n");
    EXPECT_EQ(out, std::vector<int16_t>(2048, 0));
    EXPECT_EQ(s->bytesRemaining, 0);  // the 1024 bytes were read
}

// ---- mixBlock: slots, decay, writes ----

TEST_F(Mixer, WritesOneBlockOfTheRequestedLength) {
    const struct {
        int len;
        size_t bytes;
    } cases[] = {{4096, 4096}, {8192, 8192}, {8193, 8192}, {100000, 8192}, {1, 1}, {0, 0}, {-5, 0}};
    addSource(0, std::vector<int16_t>(20000, 3), kUnitAmplitude, true);
    for (const auto& c : cases) {
        sources[0]->amplitude = kUnitAmplitude;
        memset(mixBuffer, 0, sizeof mixBuffer);
        mixBlock(c.len);
        std::string bytes = written();
        EXPECT_EQ(bytes.size(), c.bytes) << c.len;
        EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(mixBuffer), c.bytes)) << c.len;
    }
}

TEST_F(Mixer, SilenceWhenNoSlotPlays) {
    // maxSource -1: nothing to visit
    EXPECT_EQ(block(), std::vector<int16_t>(2048, 0));
    // slots present but switched off, unregistered, without a source, or with a set value other than 1
    addSource(0, std::vector<int16_t>(4096, 500), 100);
    active[0] = 0;
    addSource(1, std::vector<int16_t>(4096, 500), 100);
    registered[1] = 0;
    addSource(2, std::vector<int16_t>(4096, 500), 100);
    active[2] = 2;
    registered[3] = 1;
    active[3] = 1;
    maxSource = 3;
    EXPECT_EQ(block(), std::vector<int16_t>(2048, 0));
    for (int slot = 0; slot < 3; slot++) {
        EXPECT_EQ(sources[slot]->amplitude, 100) << slot;  // no decay where the slot does not pass
        EXPECT_EQ(sources[slot]->bytesRemaining, kNeverStarted) << slot;
    }
}

TEST_F(Mixer, SlotsBeyondMaxSourceAreNotVisited) {
    addSource(5, std::vector<int16_t>(4096, 500), kUnitAmplitude);
    maxSource = 4;
    EXPECT_EQ(block(), std::vector<int16_t>(2048, 0));
    EXPECT_EQ(sources[5]->amplitude, kUnitAmplitude);
    maxSource = 5;
    EXPECT_EQ(block(), std::vector<int16_t>(2048, 500));
}

TEST_F(Mixer, AmplitudeDecaysOncePerBlock) {
    const struct {
        int before;
        bool plays;
        int after;
    } cases[] = {{3, true, 0},  {5, true, 0},   {6, true, 1},        {100, true, 95},
                 {0, false, 0}, {-7, false, 0}, {INT_MIN, false, 0}, {INT_MAX, true, INT_MAX - 5}};
    int slot = 0;
    for (const auto& c : cases)
        addSource(slot++, std::vector<int16_t>(2048, 1000), c.before);
    block();
    slot = 0;
    for (const auto& c : cases) {
        SoundSource* s = sources[slot++];
        EXPECT_EQ(s->amplitude, c.after) << c.before;
        // a source that played was rewound and read; one that did not is still never started
        EXPECT_EQ(s->bytesRemaining, c.plays ? 0 : kNeverStarted) << c.before;
    }
}

TEST_F(Mixer, SourcesAddUpInSlotOrderWithClipping) {
    // 30000 + 10000 clips to 32767 in slot 0's addition; slot 1's -10000 then gives 22767.
    addSource(0, std::vector<int16_t>(2048, 30000), kUnitAmplitude);
    addSource(1, std::vector<int16_t>(2048, 10000), kUnitAmplitude);
    addSource(2, std::vector<int16_t>(2048, -10000), kUnitAmplitude);
    EXPECT_EQ(block(), std::vector<int16_t>(2048, 22767));
}

TEST_F(Mixer, BalanceScalesLeftAndRight) {
    addSource(0, std::vector<int16_t>(2048, 1000), 50, false, 100);
    addSource(1, std::vector<int16_t>(2048, 1000), 50, false, 0);
    std::vector<int16_t> out = block();
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], 80) << i;  // 80 + 0 on the left, 0 + 80 on the right
}

// ---- streaming and looping ----

TEST_F(Mixer, LoopingWithinTheBlock) {
    // 2000 frames = 8000 bytes of data, of which 1000 bytes (250 frames, 500 samples) are left.
    const std::vector<int16_t> data = ramp(2000);
    for (bool loop : {true, false}) {
        SCOPED_TRACE(loop ? "looping" : "not looping");
        SoundSource* s = addSource(0, data, kUnitAmplitude, loop);
        rewindSource(s);
        fseek(s->file, s->dataOffset + 7000, SEEK_SET);
        s->bytesRemaining = 1000;
        std::vector<int16_t> out = block();
        ASSERT_EQ(out.size(), 2048u);
        std::vector<int16_t> expected(2048, 0);
        for (int i = 0; i < 500; i++)
            expected[static_cast<size_t>(i)] = data[static_cast<size_t>(3500 + i)];
        if (loop)
            for (int i = 500; i < 2048; i++)
                expected[static_cast<size_t>(i)] = data[static_cast<size_t>(i - 500)];
        EXPECT_EQ(out, expected);
        EXPECT_EQ(s->bytesRemaining, loop ? 8000 - 3096 : 0);
        // Without looping it stays finished: later blocks hold nothing of it until it is rewound.
        s->amplitude = kUnitAmplitude;
        out = block();
        if (!loop) {
            EXPECT_EQ(out, std::vector<int16_t>(2048, 0));
            rewindSource(s);
            s->amplitude = kUnitAmplitude;
            out = block();
            EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 10),
                      std::vector<int16_t>(data.begin(), data.begin() + 10));
        } else {
            // the next block goes on where this one stopped
            EXPECT_EQ(out[0], data[1548]);
        }
        // the next case starts from a fresh table and device
        TearDown();
        SetUp();
    }
}

TEST_F(Mixer, ShortLoopRepeatsSeveralTimesInOneBlock) {
    // 250 frames = 1000 bytes, played from its start: four times, then its first 48 samples.
    const std::vector<int16_t> data = ramp(250);
    SoundSource* s = addSource(0, data, kUnitAmplitude, true);
    std::vector<int16_t> out = block();
    ASSERT_EQ(out.size(), 2048u);
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], data[static_cast<size_t>(i % 500)]) << i;
    EXPECT_EQ(s->bytesRemaining, 1000 - 96);
}

// The streaming as one read per chunk would give it, on an in-memory copy of a looping source's data: the
// next block of len bytes from remaining (kNeverStarted or 0 start the pass again).
std::vector<int16_t> modelLoopBlock(const std::string& data, int* remaining, int len) {
    int size = static_cast<int>(data.size());
    std::vector<int16_t> out(static_cast<size_t>(len / 2), 0);
    for (int pos = 0;;) {
        int rem = *remaining <= 0 ? size : *remaining;
        int chunk = rem < len ? rem : len;
        for (int i = 0; i < chunk / 2; i++) {
            size_t at = static_cast<size_t>(size - rem + 2 * i);
            unsigned low = static_cast<unsigned char>(data[at]),
                     high = static_cast<unsigned char>(data[at + 1]);
            out[static_cast<size_t>(pos + i)] = static_cast<int16_t>(low | (high << 8));
        }
        *remaining = rem - chunk;
        if (chunk >= len)
            return out;
        len -= chunk;
        pos += chunk / 2;
    }
}

TEST_F(Mixer, ReadAheadMixesTheBytesOfOneReadPerChunk) {
    // Data that takes several read-aheads, that fills the buffer exactly, and that fits in it several times
    // (odd, and kept in the buffer across its loops); a chunk behind the data that must never be played;
    // blocks of every size the mixer takes, odd ones that leave chunks on odd bytes, and rewinds in the
    // middle of a pass.
    for (size_t size : {20000, 8192, 1001}) {
        SCOPED_TRACE(size);
        std::string data = le16(ramp(5000)).substr(0, size);
        std::string path = dir.file("ahead" + std::to_string(size) + ".wav");
        std::string image =
            wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(WavFormat{})) + wavChunk("data", data) +
                                 wavChunk("LIST", std::string(9000, 'J')));
        ASSERT_TRUE(wavWriteFile(path, image));
        SoundSource* s = openSoundFile(path.c_str());
        ASSERT_NE(s, nullptr);
        s->balance = 50;
        sources[0] = s;
        registered[0] = active[0] = looping[0] = 1;
        maxSource = 0;
        const int lens[] = {4096, 1000, 8192, 3, 4096, 4096, 8192, 8192, 4095, 1, 7, 4096, 0, 5000, 8192};
        int remaining = kNeverStarted;
        for (int round = 0; round < 3; round++)
            for (size_t k = 0; k < sizeof lens / sizeof lens[0]; k++) {
                if (round > 0 && k == 4 + static_cast<size_t>(round)) {
                    rewindSource(s);  // as "ACTV slot 1" does
                    remaining = s->dataSize;
                }
                s->amplitude = kUnitAmplitude;
                std::vector<int16_t> expected = modelLoopBlock(data, &remaining, lens[k]);
                ASSERT_EQ(block(lens[k]), expected) << "round " << round << ", block " << k;
                ASSERT_EQ(s->bytesRemaining, remaining) << "round " << round << ", block " << k;
            }
        serverReset();
        dspFd = deviceFd;
    }
}

TEST_F(Mixer, NeverStartedSourceIsRewoundFirst) {
    const std::vector<int16_t> data = ramp(3000);
    SoundSource* s = addSource(0, data, kUnitAmplitude);
    ASSERT_EQ(s->bytesRemaining, kNeverStarted);  // the file stands behind the header bytes read
    std::vector<int16_t> out = block();
    EXPECT_EQ(out, std::vector<int16_t>(data.begin(), data.begin() + 2048));
    EXPECT_EQ(s->bytesRemaining, 12000 - 4096);
}

TEST_F(Mixer, OddDataSizeEndsOnAHalfSample) {
    // 1001 data bytes: the last pass mixes whole samples and drops the odd byte.
    std::vector<int16_t> data = ramp(251);
    std::string bytes = le16(data).substr(0, 1001);
    std::string path = dir.file("odd.wav");
    ASSERT_TRUE(wavWriteFile(path, wavCanonical(WavFormat{}, bytes)));
    SoundSource* s = openSoundFile(path.c_str());
    ASSERT_NE(s, nullptr);
    s->amplitude = kUnitAmplitude;
    s->balance = 50;
    sources[0] = s;
    registered[0] = active[0] = 1;
    maxSource = 0;
    std::vector<int16_t> out = block();
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], data[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 500, out.end()), std::vector<int16_t>(1548, 0));
    EXPECT_EQ(s->bytesRemaining, 0);
}

}  // namespace
