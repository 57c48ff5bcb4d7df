// Telling a file's format by its first bytes, in-process: file images the tests build byte by byte, files
// that the real tools write, and names that are no regular file (a FIFO must neither block nor be read).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "control/sound_content.h"
#include "midi_writer.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

// An MPEG audio frame of the given header with zero bytes up to its length.
std::string mpegFrame(const std::string& header, size_t length) {
    std::string frame = header;
    // The length counts the header too, so 417 means 4 header bytes and 413 zeros.
    frame.resize(length, '\0');
    return frame;
}

// MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 417 bytes, 418 with the padding bit.
const std::string kMp3Header("\xFF\xFB\x90\x64", 4);
// The third byte is 0x92 instead of 0x90. The added 0x02 is the padding bit, which makes the frame
// one byte longer.
const std::string kMp3Padded("\xFF\xFB\x92\x64", 4);
// MPEG-2 Layer III, 64 kbit/s, 22050 Hz: 72 x 64000 / 22050 = 208 bytes.
const std::string kMpeg2Header("\xFF\xF3\x80\xC4", 4);
// MPEG-1 Layer II, 192 kbit/s, 48000 Hz: 144 x 192000 / 48000 = 576 bytes.
const std::string kMp2Header("\xFF\xFD\xA4\x04", 4);
// MPEG-1 Layer I, 384 kbit/s, 44100 Hz: (12 x 384000 / 44100) x 4 = 416 bytes.
const std::string kLayer1Header("\xFF\xFF\xC0\x04", 4);

// Builds a tag with a body of the given size. The 10 header bytes are not counted in that size,
// and neither are the 10 of the footer: id3(37, true) is 10 + 37 + 10 = 57 bytes long.
std::string id3(size_t size, bool footer = false) {
    // The explicit length of 5 keeps the zero byte at the end of the literal, which a plain C
    // string would lose. 0x10 is the footer flag.
    std::string tag = std::string("ID3\x04\x00", 5) + static_cast<char>(footer ? 0x10 : 0);
    // The size is spread over four bytes of 7 bits, highest first, so that no byte has its top bit
    // set. 1000 is 7 x 128 + 104 and becomes 0, 0, 7, 104.
    for (int shift = 21; shift >= 0; shift -= 7)
        tag += static_cast<char>((size >> shift) & 0x7F);
    return tag + std::string(size + (footer ? 10 : 0), 'T');
}

// The fixed part is 27 bytes: the mark, 22 zeros and the segment count. The segment table follows,
// and the packet starts at 27 + segments.
std::string oggPage(const std::string& packet, int segments = 1) {
    std::string page = "OggS" + std::string(22, '\0') + static_cast<char>(segments);
    // All entries but the last are 255, and the last holds the rest, so the count must fit the
    // packet. The 308-byte packet with 2 segments gives 255 and 53.
    for (int i = 0; i < segments; i++)
        page += static_cast<char>(i + 1 < segments ? 255 : packet.size() % 255);
    return page + packet;
}

// The data chunk declares dataSize whatever the samples really take, and the RIFF size stays 0.
// Chunks passed in before stand between fmt and data.
std::string wavWithData(uint32_t dataSize, const std::string& samples, const std::string& before = "") {
    WavFormat format;
    return "RIFF" + wavLe32(0) + "WAVE" + wavChunk("fmt ", wavFmtBody(format)) + before +
           wavChunkSized("data", dataSize, samples);
}

TEST(SoundContent, FileImages) {
    // The middle frame is one byte longer, so the frames start at 0, 417 and 835. Stepping by the
    // first frame's length would miss the third.
    const std::string frames =
        mpegFrame(kMp3Header, 417) + mpegFrame(kMp3Padded, 418) + mpegFrame(kMp3Header, 417);
    // No byte here is 0xFF, so nothing in the samples can pass for the start of an MPEG frame.
    const std::string samples(4000, '\x11');
    struct Case {
        const char* what;
        std::string image;
        SoundContent content;
    } cases[] = {
        {"MIDI", midiFile({{0, 0, 60, 0.0, 0.5}}), kContentMidi},
        {"only MIDI's mark", "MThd", kContentOther},
        {"a MIDI header without a track", std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14), kContentOther},
        {"a MIDI header of another length", std::string("MThd\0\0\0\x0A\0\0\0\1\1\xE0\0\0\0\0MTrk", 22),
         kContentMidi},
        {"a MIDI header length past the bytes read", std::string("MThd\x7F\0\0\0\0\0\0\1\1\xE0MTrk", 18),
         kContentOther},
        {"MIDI's mark later in the file", "RIFF" + midiFile({{0, 0, 60, 0.0, 0.5}}), kContentOther},
        {"Ogg Opus", oggPage("OpusHead\x01\x02" + std::string(9, '\0')), kContentOpus},
        {"Ogg Opus after a long segment table", oggPage("OpusHead" + std::string(300, 'x'), 2), kContentOpus},
        {"Ogg Vorbis, which the converter reads", oggPage("\x01vorbis" + std::string(23, '\0')),
         kContentOther},
        {"Ogg FLAC",
         oggPage("\x7F"
                 "FLAC" +
                 std::string(20, '\0')),
         kContentOther},
        {"MPEG-1 Layer III frames", frames, kContentMpeg},
        {"one frame that is the whole file", mpegFrame(kMp3Header, 417), kContentMpeg},
        {"MPEG-2 Layer III frames", mpegFrame(kMpeg2Header, 208) + mpegFrame(kMpeg2Header, 208),
         kContentMpeg},
        {"MPEG-1 Layer II frames", mpegFrame(kMp2Header, 576) + mpegFrame(kMp2Header, 576), kContentMpeg},
        {"MPEG-1 Layer I frames", mpegFrame(kLayer1Header, 416) + mpegFrame(kLayer1Header, 416),
         kContentMpeg},
        {"a frame header and no frame behind it", mpegFrame(kMp3Header, 417) + samples, kContentOther},
        {"frames of another shape behind it", mpegFrame(kMp3Header, 417) + mpegFrame(kMp2Header, 576),
         kContentOther},
        {"an ID3 tag before the frames", id3(1000) + frames, kContentMpeg},
        {"an ID3 tag with a footer", id3(37, true) + frames, kContentMpeg},
        {"an ID3 tag, zero padding, the frames", id3(20) + std::string(700, '\0') + frames, kContentMpeg},
        {"an ID3 tag before FLAC", id3(64) + "fLaC" + samples, kContentOther},
        {"an ID3 tag and nothing else", id3(64), kContentOther},
        {"an ID3 size that is no 7-bit number", std::string("ID3\x04\x00\x00\x80\x00\x00\x00", 10) + frames,
         kContentOther},
        // ADTS AAC shares the sync bits and has layer 0.
        {"AAC in ADTS frames", mpegFrame(std::string("\xFF\xF1\x50\x80", 4), 300), kContentOther},
        {"a reserved sampling rate", mpegFrame(std::string("\xFF\xFB\x9C\x64", 4), 417) + frames,
         kContentOther},
        {"a bad bit rate", mpegFrame(std::string("\xFF\xFB\xF0\x64", 4), 417) + frames, kContentOther},
        {"WAV, sizes 0, samples behind them", wavWithData(0, samples), kContentWavUnsized},
        {"WAV, sizes 0, a list chunk before the data",
         wavWithData(0, samples, wavChunk("LIST", "INFOISFT" + wavLe32(5) + std::string("test\0\0", 6))),
         kContentWavUnsized},
        {"WAV, RIFF size 0 but the data size right, which the converter reads", wavWithData(4000, samples),
         kContentOther},
        {"WAV with no samples at all", wavWithData(0, ""), kContentOther},
        {"a canonical WAV", wavCanonical(WavFormat{}, samples), kContentOther},
        {"RIFF of another kind", "RIFF" + wavLe32(0) + "AVI " + wavChunkSized("data", 0, samples),
         kContentOther},
        {"WAV whose chunks run past the end", "RIFF" + wavLe32(0) + "WAVE" + wavChunkSized("fmt ", 90000, ""),
         kContentOther},
        {"an empty file", "", kContentOther},
        {"text", "just some words\n", kContentOther},
    };
    TempDir dir;
    // All images go under one name without an extension, so only the bytes can make the results
    // differ.
    for (const Case& c : cases) {
        std::string path = dir.file("sound");
        writeFile(path, c.image);
        EXPECT_EQ(soundContentOf(path.c_str()), c.content) << c.what;
    }
}

// Images built by hand could share a wrong idea of a format with the code they test. Here sox and
// opusenc write the files, and a format that sox cannot write fails the test.
TEST(SoundContent, FilesTheToolsWrite) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> format;
        SoundContent content;
    } cases[] = {
        {"a.mp3", {}, kContentMpeg},
        {"a.mp2", {}, kContentMpeg},
        {"a.wav", {"-b", "16"}, kContentOther},
        {"a.flac", {}, kContentOther},
        {"a.ogg", {}, kContentOther},
        {"a.au", {}, kContentOther},
        {"a.aiff", {}, kContentOther},
        {"a.voc", {}, kContentOther},
        {"a.8svx", {}, kContentOther},
        {"u8.wav", {"-e", "unsigned", "-b", "8"}, kContentOther},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        std::vector<std::string> argv = {"sox", "-n", "-r", "44100", "-c", "2"};
        // sox applies format options to the file named after them, so they must come before the
        // path. The -n in front stands for an input without a file, and synth supplies the sound.
        argv.insert(argv.end(), c.format.begin(), c.format.end());
        argv.insert(argv.end(), {path, "synth", "0.5", "sine", "440"});
        ProgramResult made = runProgram("/usr/bin/sox", argv);
        ASSERT_EQ(made.status, 0) << made.output;
        EXPECT_EQ(soundContentOf(path.c_str()), c.content) << c.name;
    }
    // The WAV that the loop has just written is the encoder's input, so this step must stay behind
    // the loop.
    std::string wav = dir.file("a.wav"), opus = dir.file("a.opus");
    ProgramResult encoded = runProgram("/usr/bin/opusenc", {"opusenc", "--quiet", wav, opus});
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    EXPECT_EQ(soundContentOf(opus.c_str()), kContentOpus);
}

TEST(SoundContent, NamesThatAreNoRegularFileAreNotRead) {
    TempDir dir;
    // A FIFO with a writer that has put MIDI's mark into it: opened without blocking and left unread.
    std::string fifo = dir.file("fifo.mid");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end has to be open first: a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader. It also keeps the four bytes in the pipe until they are read back
    // below.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "MThd", 4), 4);
    EXPECT_EQ(soundContentOf(fifo.c_str()), kContentOther);
    char back[8];
    // Bytes read from a FIFO are gone for other readers. All 4 still being there shows that the
    // check took none.
    EXPECT_EQ(read(reader, back, sizeof back), 4) << "the FIFO's bytes were taken";
    close(writer);
    close(reader);
    // One without a writer would block an open for reading that waited.
    std::string lone = dir.file("lone.mid");
    ASSERT_EQ(mkfifo(lone.c_str(), 0600), 0);
    EXPECT_EQ(soundContentOf(lone.c_str()), kContentOther);

    // A writer waiting in its open is never released by the check, and loses nothing: the converter that
    // opens the FIFO afterwards reads all it writes.
    std::string waited = dir.file("waited.mid");
    ASSERT_EQ(mkfifo(waited.c_str(), 0600), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This open blocks until someone opens the FIFO for reading, so the child cannot exit
        // before that.
        int fd = open(waited.c_str(), O_WRONLY);
        _exit(fd >= 0 && write(fd, "MThd and more", 13) == 13 ? 0 : 1);
    }
    EXPECT_EQ(soundContentOf(waited.c_str()), kContentOther);
    // Gives a child that was let go by mistake time to write and exit, so that the next check can
    // notice it.
    usleep(100000);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the writer was let go by the check";
    // Opening the reading end is what lets the child go on. The read below then waits for its
    // data, and all 13 bytes come at once because a write this small to a pipe is not split.
    int converter = open(waited.c_str(), O_RDONLY);
    ASSERT_GE(converter, 0);
    char all[32];
    EXPECT_EQ(read(converter, all, sizeof all), 13);
    close(converter);
    // The exit status is 0 only if the child's open worked and its write took all 13 bytes.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string folder = dir.file("folder.mid");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A directory, a missing name and a device all give the same answer as an unknown format;
    // there is no separate error value to check for.
    for (const std::string& name :
         {folder, dir.file("missing.mid"), std::string(""), std::string("/dev/null")})
        EXPECT_EQ(soundContentOf(name.c_str()), kContentOther) << name;
    // A link is followed: the client names the file.
    std::string midi = dir.file("tune.mid"), link = dir.file("link");
    writeFile(midi, midiFile({{0, 0, 60, 0.0, 0.5}}));
    // The link's own name has no extension, so the answer has to come from the file behind it.
    ASSERT_EQ(symlink(midi.c_str(), link.c_str()), 0);
    EXPECT_EQ(soundContentOf(link.c_str()), kContentMidi);
}

}  // namespace
