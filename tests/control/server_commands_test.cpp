// The protocol end to end: the real server, the real /usr/bin/sox converting sounds the tests make, and the
// device stand-in capturing what is played. Slots 92..99 and 105..109 belong to these tests; their servers
// share the /tmp/soundN.wav files with every other server on the machine, as servers side by side do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "server_fixtures.h"
#include "test_support.h"
#include "tone_measure.h"
#include "wav_writer.h"

namespace {

// Drives a sound server process through REGS requests and checks what reaches the converter and
// what is played. Each test makes its sounds, starts a server, compares the REGS replies, and
// quits the server before it reads the recorded runs or the captured samples. Three tests use the
// recording converter, which needs a private mount namespace: two skip without it, and the UTF-8
// one drops only its argument check. The last test uses the ordinary converter and measures the
// played tone.
TEST(ServerCommands, ConverterArgumentVector) {
    RecordedConverter converter;
    if (!converter.skipReason.empty())
        GTEST_SKIP() << converter.skipReason;
    TempDir sounds;
    std::string tone = sounds.file("b.ogg");
    makeSound(tone, "2.0");
    LaunchedServer server;
    ASSERT_TRUE(server.start({converter.bind()})) << server.client.error << "\n" << server.output();
    EXPECT_EQ(server.regs(tone + " 92 1 2.0 0 0"), "REGS 92 2.000000");
    EXPECT_EQ(server.regs(tone + " 93 0 inf 0 0"), "REGS 93 1.000000");
    EXPECT_EQ(server.quit(), 0);
    // The rate is 22050 divided by the pitch, so that playing at 22050 Hz gives the pitch: 22050 /
    // 2.0 = 11025, and 22050 / inf = 0. The runs must also come in the order of the requests.
    std::vector<std::vector<std::string>> expected = {
        {tone, "-r", "11025", "-c2", "-b", "16", "/tmp/sound92.wav"},
        {tone, "-r", "0", "-c2", "-b", "16", "/tmp/sound93.wav"},
    };
    EXPECT_EQ(converter.runs(), expected) << server.output();
}

TEST(ServerCommands, HostileNamesReachTheConverterAsPlainFiles) {
    RecordedConverter converter;
    if (!converter.skipReason.empty())
        GTEST_SKIP() << converter.skipReason;
    TempDir work;
    // A command hidden in a name would create its marker file in the working directory.
    const std::vector<std::string> names = {
        "|touch${IFS}marker1",
        "-d",
        "http://example.invalid/x.ogg",
        "$(touch${IFS}marker3)x.flac",
        "x;touch${IFS}marker4;`touch${IFS}marker5`.wav",
    };
    // The hazard is real: given the first name unprefixed, the converter runs it through a shell.
    {
        TempDir control;
        // The exit status is ignored because touch delivers no audio to convert; only the marker
        // file shows that the command ran.
        runProgram("/usr/bin/sox", {"sox", "|touch${IFS}" + control.file("ran"), "-n"});
        ASSERT_EQ(access(control.file("ran").c_str(), F_OK), 0) << "the converter no longer runs '|' names";
    }
    ASSERT_EQ(mkdir(work.file("http:").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work.file("http:/example.invalid").c_str(), 0700), 0);
    // The lengths all differ, so the duration in a reply tells which file was converted.
    const char* lengths[] = {"0.5", "1.0", "1.5", "0.2", "0.3"};
    const char* types[] = {"wav", "ogg", "ogg", "flac", "wav"};
    for (size_t i = 0; i < names.size(); i++) {
        // A plain file under each hostile name, so a plain-file reading converts it successfully.
        std::string made = work.file("made." + std::string(types[i]));
        makeSound(made, lengths[i]);
        // The sound is made under a name with a proper extension first, because the converter
        // takes the format from it and "-d" has none.
        ASSERT_EQ(rename(made.c_str(), work.file(names[i]).c_str()), 0) << names[i];
    }
    LaunchedServer server;
    ASSERT_TRUE(server.start({converter.bind(), "LAUNCH_DIR=" + work.path})) << server.client.error << "\n"
                                                                             << server.output();
    const char* replies[] = {"REGS 94 0.500000", "REGS 95 1.000000", "REGS 96 1.500000", "REGS 97 0.200000",
                             "REGS 98 0.300000"};
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(server.regs(names[i] + " " + std::to_string(94 + i) + " 0 1.0 0 0"), replies[i])
            << names[i];
    EXPECT_EQ(server.quit(), 0);

    std::vector<std::vector<std::string>> runs = converter.runs();
    ASSERT_EQ(runs.size(), names.size()) << "exactly one converter run per REGS";
    for (size_t i = 0; i < names.size(); i++) {
        // A relative name must arrive with "./" before it, which keeps a leading '|' or '-' from
        // having its special meaning. Slot 94 + i runs from 94 to 98.
        EXPECT_EQ(runs[i], (std::vector<std::string>{"./" + names[i], "-r", "22050", "-c2", "-b", "16",
                                                     slotFile(static_cast<int>(94 + i))}));
    }
    // The server was started in the work folder, so a command run from a name would leave its
    // marker there.
    for (const char* marker : {"marker1", "marker3", "marker4", "marker5"})
        EXPECT_NE(access(work.file(marker).c_str(), F_OK), 0) << marker << " was created";
    EXPECT_EQ(server.output().find("SoundServer:open problem"), std::string::npos) << server.output();
}

TEST(ServerCommands, Utf8Name) {
    RecordedConverter converter;
    TempDir sounds;
    // The name mixes two-byte and three-byte UTF-8 sequences, which must pass through the message
    // and the argument list byte for byte.
    std::string name = sounds.file("Kl\xc3\xa4nge-\xe2\x99\xaa-\xe6\xb3\xa2.ogg");
    makeSound(name, "0.5");
    LaunchedServer server;
    ASSERT_TRUE(server.start(converter.skipReason.empty() ? std::vector<std::string>{converter.bind()}
                                                          : std::vector<std::string>{}))
        << server.client.error << "\n"
        << server.output();
    EXPECT_EQ(server.regs(name + " 99 0 1.0 0 0"), "REGS 99 0.500000");
    EXPECT_EQ(server.quit(), 0);
    if (converter.skipReason.empty()) {
        // The count is asserted first, since the next line indexes the first run.
        ASSERT_EQ(converter.runs().size(), 1u) << server.output();
        EXPECT_EQ(converter.runs()[0][0], name);
    }
}

TEST(ServerCommands, ItSoundsAtThePitchOnTheBalancedSide) {
    TempDir sounds;
    std::string sine = sounds.file("sine.wav");
    makeSound(sine, "3.0", "440");
    struct Case {
        int slot;
        const char* pitch;
        const char* balance;
        double frequency;
        bool left;
    } cases[] = {
        {105, "1.0", "1.0", 440, true},
        {106, "1.0", "0.0", 440, false},
        {107, "2.0", "1.0", 880, true},
    };
    // A new server for each case gives each its own capture, so no earlier tone can leak into the
    // measurement.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("pitch ") + c.pitch + " balance " + c.balance);
        LaunchedServer server;
        ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
        EXPECT_EQ(server.regs(sine + " " + std::to_string(c.slot) + " 1 " + c.pitch + " 0 0"),
                  "REGS " + std::to_string(c.slot) + " 3.000000");
        server.send("ACTV " + std::to_string(c.slot) + " 1");
        server.drive(c.slot, "1.0", c.balance, 100);
        EXPECT_EQ(server.quit(), 0);

        DspCapture capture = readDspCapture(server.capturePath);
        ASSERT_TRUE(capture.valid);
        ASSERT_EQ(capture.channels, 2);
        ASSERT_EQ(capture.rate, 22050);
        std::vector<double> heard, silent;
        // Samples alternate left and right, so even indices are left. The bound i + 1 drops an
        // unpaired last sample.
        for (size_t i = 0; i + 1 < capture.samples.size(); i += 2) {
            heard.push_back(capture.samples[c.left ? i : i + 1]);
            silent.push_back(capture.samples[c.left ? i + 1 : i]);
        }
        ASSERT_GE(heard.size(), 4096u) << "less than four blocks were played";
        // Exact zero is required of every sample, so even faint leakage fails.
        for (double v : silent)
            ASSERT_EQ(v, 0.0) << "sound on the side the balance turns off";
        double energy = 0.0;
        for (double v : heard)
            energy += v * v;
        // The mean square is compared with 100 squared, an RMS level of 100 sample steps, so that
        // the ratios below are not taken on near silence.
        ASSERT_GT(energy / heard.size(), 100.0 * 100.0) << "too quiet";
        double wanted = tonePower(heard, 0, heard.size(), c.frequency, 22050);
        // Half and double catch a pitch that was ignored or applied twice: in the 880 Hz case, an
        // unchanged 440 Hz tone would fail at c.frequency / 2.
        for (double other : {c.frequency / 2, c.frequency * 2, c.frequency * 1.5, 300.0, 1000.0, 1320.0}) {
            EXPECT_GT(wanted, 50.0 * tonePower(heard, 0, heard.size(), other, 22050)) << other << " Hz";
        }
    }
}

}  // namespace
