// What lies at the slots' fixed paths /tmp/soundN.wav around a registration, through the real server and
// the real converter: the converted files read back at the rate each pitch gives, and links, a stale file and
// a directory planted there. These tests look at the shared paths themselves, so they hold the lock
// "tmp_sound_files". Slots 80..91 and 100..104 belong to them.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "server_fixtures.h"
#include "test_support.h"
#include "wav_writer.h"

namespace {

// Sample rate in the fmt chunk of a WAV file, 0 when there is none.
unsigned wavRate(const std::string& path) {
    std::string s = readFile(path);
    // The search stops at the first "fmt " anywhere in the bytes, without walking the chunks.
    size_t fmt = s.find("fmt ");
    // The rate sits 12 bytes behind the chunk's mark: 4 for the mark, 4 for the chunk size, 2 each
    // for format and channel count. Its 4 bytes end at 16, so a file cut off before that gives 0
    // instead of a read past the string.
    if (fmt == std::string::npos || s.size() < fmt + 16)
        return 0;
    unsigned v = 0;
    // The field is little-endian, so the loop starts with its highest byte. For 22050 the bytes
    // are 22 56 00 00 in hex, and v goes 0, 0, 0x56, 0x5622.
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[fmt + 12 + i]);
    return v;
}

// The expected rate is 22050 divided by the pitch: 11025 for 2.0, 44100 for 0.5, 73500 for 0.3.
// The rows with 0.98, 1.01, 0.01, -1 and nan expect 22050 unchanged. The duration in the reply is
// that of the source sound, whatever the pitch.
TEST(SlotPaths, ConvertsFormatsAndRepliesWithExactDurations) {
    TempDir sounds;
    struct Case {
        const char* file;
        const char* seconds;
        int slot;
        const char* pitch;
        const char* reply;
        unsigned rate;
    } cases[] = {
        {"tone.wav", "2.0", 80, "1.0", "REGS 80 2.000000", 22050},
        {"tone.ogg", "1.5", 81, "1.0", "REGS 81 1.500000", 22050},
        {"tone.flac", "0.5", 82, "1.0", "REGS 82 0.500000", 22050},
        {"tone.wav", "2.0", 83, "2.0", "REGS 83 2.000000", 11025},
        {"tone.ogg", "1.5", 84, "0.5", "REGS 84 1.500000", 44100},
        {"tone.flac", "0.5", 85, "0.3", "REGS 85 0.500000", 73500},
        {"tone.wav", "2.0", 86, "0.98", "REGS 86 2.000000", 22050},
        {"tone.wav", "2.0", 87, "1.01", "REGS 87 2.000000", 22050},
        {"tone.wav", "2.0", 88, "0.01", "REGS 88 2.000000", 22050},
        {"tone.wav", "2.0", 89, "-1", "REGS 89 2.000000", 22050},
        {"tone.wav", "2.0", 90, "nan", "REGS 90 2.000000", 22050},
        // Rate 0: the converter refuses, the empty file is refused, and the reply carries 1.0.
        {"tone.wav", "2.0", 91, "inf", "REGS 91 1.000000", 0},
    };
    // Names that come up in several rows are written again with the same length, so each row finds
    // the duration it expects.
    for (const auto& c : cases)
        makeSound(sounds.file(c.file), c.seconds);
    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " pitch " + c.pitch);
        EXPECT_EQ(server.regs(sounds.file(c.file) + " " + std::to_string(c.slot) + " 0 " + c.pitch + " 0 0"),
                  c.reply);
        // The slot's file is looked at only after the reply has come. An empty file has no fmt
        // chunk, so wavRate gives the 0 that the last row expects.
        EXPECT_EQ(wavRate(slotFile(c.slot)), c.rate);
    }
    EXPECT_EQ(server.quit(), 0);
    // The message names the source and not the slot. The other tone.wav rows expect success, so
    // slot 91 is the row meant to cause it.
    EXPECT_NE(server.output().find("SoundServer:open problem for:\n\t " + sounds.file("tone.wav") + "\n"),
              std::string::npos)
        << server.output();
}

// One link leads to a file with known text and the other to a name that does not exist. Writing
// through the first would change the text, and writing through the second would create the file,
// so either shows afterwards.
TEST(SlotPaths, PlantedLinkLeftUntouched) {
    TempDir sounds;
    std::string tone = sounds.file("t.wav");
    makeSound(tone, "0.5");
    std::string target = sounds.file("precious"), missing = sounds.file("never-created");
    writeFile(target, "keep me");
    // symlink fails when the name is taken, so leftovers go first. The results are ignored because
    // there may be nothing to remove.
    unlink(slotFile(100).c_str());
    unlink(slotFile(101).c_str());
    ASSERT_EQ(symlink(target.c_str(), slotFile(100).c_str()), 0);
    ASSERT_EQ(symlink(missing.c_str(), slotFile(101).c_str()), 0);
    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    EXPECT_EQ(server.regs(tone + " 100 0 1.0 0 0"), "REGS 100 0.500000");
    EXPECT_EQ(server.regs(tone + " 101 0 1.0 0 0"), "REGS 101 0.500000");
    EXPECT_EQ(server.quit(), 0);
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    for (int slot : {100, 101}) {
        struct stat st;
        // lstat looks at the name itself. stat would follow a link still standing at slot 100 and
        // report its regular target.
        ASSERT_EQ(lstat(slotFile(slot).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << slot;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << slot;
    }
}

// Two ways an old sound could survive are tried: slot 102 has a file from outside the server and
// then a missing source, slot 103 has a good registration followed by one that cannot be
// converted. Both are then played and must stay silent.
TEST(SlotPaths, FailedConversionPlaysNoOlderFile) {
    TempDir sounds;
    std::string tone = sounds.file("t.flac"), broken = sounds.file("broken.ogg");
    makeSound(tone, "0.5");
    writeFile(broken, "this is no sound at all");
    // A stale 3-second file, as an earlier run or another user may have left it.
    std::vector<int16_t> stale(3 * 22050 * 2, 8000);
    // Every sample is 8000, so even a short stretch of this file in the output would break the
    // check for zeros.
    ASSERT_TRUE(writeWav16Stereo(slotFile(102), stale));

    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    EXPECT_EQ(server.regs(sounds.file("missing.ogg") + " 102 1 1.0 0 0"), "REGS 102 1.000000");
    EXPECT_EQ(server.regs(tone + " 103 1 1.0 0 0"), "REGS 103 0.500000");
    // The same slot held a good sound a moment ago. The 1.0 in the reply, unlike the 0.5 before
    // it, shows that the old duration is not repeated.
    EXPECT_EQ(server.regs(broken + " 103 1 1.0 0 0"), "REGS 103 1.000000");
    for (int slot : {102, 103})
        server.send("ACTV " + std::to_string(slot) + " 1");
    server.drive(102, "1.0", "0.5", 10);
    server.drive(103, "1.0", "0.5", 10);
    EXPECT_EQ(server.quit(), 0);

    std::string out = server.output();
    EXPECT_NE(out.find("SoundServer:open problem for:\n\t " + sounds.file("missing.ogg") + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SoundServer:open problem for:\n\t " + broken + "\n"), std::string::npos) << out;
    DspCapture capture = readDspCapture(server.capturePath);
    ASSERT_TRUE(capture.valid);
    // The loop below would pass without checking anything if the capture were empty.
    ASSERT_FALSE(capture.samples.empty()) << "AMPL drives the output also for a slot without a source";
    for (size_t i = 0; i < capture.samples.size(); i++)
        ASSERT_EQ(capture.samples[i], 0) << "sample " << i;
}

TEST(SlotPaths, OutputFileThatCannotBeCreated) {
    RecordedConverter converter;
    std::string path = slotFile(104);
    // An earlier run may have left a file, a link or an empty directory here. unlink removes the
    // first two and rmdir the last; whichever does not apply just fails.
    unlink(path.c_str());
    rmdir(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    TempDir sounds;
    makeSound(sounds.file("t.wav"), "0.5");
    LaunchedServer server;
    // When the recording converter cannot be used, the server starts without it. The reply and the
    // message are still checked, and only the last check, that no conversion ran, is left out.
    ASSERT_TRUE(server.start(converter.skipReason.empty() ? std::vector<std::string>{converter.bind()}
                                                          : std::vector<std::string>{}))
        << server.client.error << "\n"
        << server.output();
    EXPECT_EQ(server.regs(sounds.file("t.wav") + " 104 0 1.0 0 0"), "REGS 104 1.000000");
    EXPECT_EQ(server.quit(), 0);
    // The path is shared, so the directory is taken away before the output is checked.
    rmdir(path.c_str());
    EXPECT_NE(server.output().find("SoundServer:cannot create the converter's output file " + path +
                                   ": File exists\nSoundServer:open problem for:\n\t " +
                                   sounds.file("t.wav") + "\n"),
              std::string::npos)
        << server.output();
    if (converter.skipReason.empty()) {
        EXPECT_TRUE(converter.runs().empty()) << "the converter ran";
    }
}

}  // namespace
