// The protocol end to end: the real server, the real /usr/bin/sox converting sounds the tests make, and the
// device stand-in capturing what is played. Slots 80..109 belong to these tests; the /tmp/soundN.wav files
// are shared by every server on the machine, so the tests hold the lock "tmp_sound_files".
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
#include "test_support.h"
#include "tone_measure.h"
#include "wav_writer.h"

namespace {

// Makes a sound file of the given length with the converter: a sine at frequency, its format from the name.
void makeSound(const std::string& path, const char* seconds, const char* frequency = "440",
               const char* rate = "44100", const char* channels = "1") {
    ProgramResult r = runProgram("/usr/bin/sox", {"sox", "-n", "-r", rate, "-c", channels, path, "synth",
                                                  seconds, "sine", frequency, "vol", "0.1"});
    ASSERT_EQ(r.status, 0) << path << ": " << r.output;
}

// Sample rate in the fmt chunk of a WAV file, 0 when there is none.
unsigned wavRate(const std::string& path) {
    std::string s = readFile(path);
    size_t fmt = s.find("fmt ");
    if (fmt == std::string::npos || s.size() < fmt + 16)
        return 0;
    unsigned v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[fmt + 12 + i]);
    return v;
}

std::string slotFile(int slot) {
    return "/tmp/sound" + std::to_string(slot) + ".wav";
}

TEST(ServerCommands, ConvertsFormatsAndRepliesWithExactDurations) {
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
    for (const auto& c : cases)
        makeSound(sounds.file(c.file), c.seconds);
    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " pitch " + c.pitch);
        EXPECT_EQ(server.regs(sounds.file(c.file) + " " + std::to_string(c.slot) + " 0 " + c.pitch + " 0 0"),
                  c.reply);
        EXPECT_EQ(wavRate(slotFile(c.slot)), c.rate);
    }
    EXPECT_EQ(server.quit(), 0);
    EXPECT_NE(server.output().find("SoundServer:open problem for:\n\t " + sounds.file("tone.wav") + "\n"),
              std::string::npos)
        << server.output();
}

// The converter replaced, inside a private mount namespace, by a script that records its argument vector
// and then runs the real converter.
struct RecordedConverter {
    TempDir dir;
    std::string log = dir.file("arguments.log");
    std::string script = dir.file("recording-converter");
    std::string real = dir.file("real-converter");
    std::string skipReason;

    RecordedConverter() {
        ProgramResult copy = runProgram("/bin/cp", {"cp", "/usr/bin/sox", real});
        if (copy.status != 0) {
            skipReason = "cannot copy the converter: " + copy.output;
            return;
        }
        writeFile(script,
                  "#!/bin/sh\n{ printf 'run %d\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
                  "done; } >> '" +
                      log + "'\nexec '" + real + "' \"$@\"\n");
        chmod(script.c_str(), 0755);
        ProgramResult probe =
            runProgram(SERVER_LAUNCHER_PATH, {"probe"},
                       {"LAUNCH_PROGRAM=/bin/true", "LAUNCH_BIND=" + script + ":/usr/bin/sox"});
        if (probe.status != 0)
            skipReason = "no private mount namespace here: " + probe.output;
    }
    std::string bind() const {
        return "LAUNCH_BIND=" + script + ":/usr/bin/sox";
    }
    // Each run as its list of arguments (argument 0 excluded).
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> all;
        std::string text = readFile(log);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (line.rfind("run ", 0) == 0)
                all.emplace_back();
            else if (!all.empty() && line.size() >= 2)
                all.back().push_back(line.substr(1, line.size() - 2));
        }
        return all;
    }
};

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
        runProgram("/usr/bin/sox", {"sox", "|touch${IFS}" + control.file("ran"), "-n"});
        ASSERT_EQ(access(control.file("ran").c_str(), F_OK), 0) << "the converter no longer runs '|' names";
    }
    ASSERT_EQ(mkdir(work.file("http:").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work.file("http:/example.invalid").c_str(), 0700), 0);
    const char* lengths[] = {"0.5", "1.0", "1.5", "0.2", "0.3"};
    const char* types[] = {"wav", "ogg", "ogg", "flac", "wav"};
    for (size_t i = 0; i < names.size(); i++) {
        // A plain file under each hostile name, so a plain-file reading converts it successfully.
        std::string made = work.file("made." + std::string(types[i]));
        makeSound(made, lengths[i]);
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
        EXPECT_EQ(runs[i], (std::vector<std::string>{"./" + names[i], "-r", "22050", "-c2", "-b", "16",
                                                     slotFile(static_cast<int>(94 + i))}));
    }
    for (const char* marker : {"marker1", "marker3", "marker4", "marker5"})
        EXPECT_NE(access(work.file(marker).c_str(), F_OK), 0) << marker << " was created";
    EXPECT_EQ(server.output().find("SoundServer:open problem"), std::string::npos) << server.output();
}

TEST(ServerCommands, Utf8Name) {
    RecordedConverter converter;
    TempDir sounds;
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
        ASSERT_EQ(converter.runs().size(), 1u) << server.output();
        EXPECT_EQ(converter.runs()[0][0], name);
    }
}

TEST(ServerCommands, PlantedLinkLeftUntouched) {
    TempDir sounds;
    std::string tone = sounds.file("t.wav");
    makeSound(tone, "0.5");
    std::string target = sounds.file("precious"), missing = sounds.file("never-created");
    writeFile(target, "keep me");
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
        ASSERT_EQ(lstat(slotFile(slot).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << slot;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << slot;
    }
}

TEST(ServerCommands, FailedConversionPlaysNoOlderFile) {
    TempDir sounds;
    std::string tone = sounds.file("t.flac"), broken = sounds.file("broken.ogg");
    makeSound(tone, "0.5");
    writeFile(broken, "this is no sound at all");
    // A stale 3-second file, as an earlier run or another user may have left it.
    std::vector<int16_t> stale(3 * 22050 * 2, 8000);
    ASSERT_TRUE(writeWav16Stereo(slotFile(102), stale));

    LaunchedServer server;
    ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
    EXPECT_EQ(server.regs(sounds.file("missing.ogg") + " 102 1 1.0 0 0"), "REGS 102 1.000000");
    EXPECT_EQ(server.regs(tone + " 103 1 1.0 0 0"), "REGS 103 0.500000");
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
    ASSERT_FALSE(capture.samples.empty()) << "AMPL drives the output also for a slot without a source";
    for (size_t i = 0; i < capture.samples.size(); i++)
        ASSERT_EQ(capture.samples[i], 0) << "sample " << i;
}

TEST(ServerCommands, OutputFileThatCannotBeCreated) {
    RecordedConverter converter;
    std::string path = slotFile(104);
    unlink(path.c_str());
    rmdir(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    TempDir sounds;
    makeSound(sounds.file("t.wav"), "0.5");
    LaunchedServer server;
    ASSERT_TRUE(server.start(converter.skipReason.empty() ? std::vector<std::string>{converter.bind()}
                                                          : std::vector<std::string>{}))
        << server.client.error << "\n"
        << server.output();
    EXPECT_EQ(server.regs(sounds.file("t.wav") + " 104 0 1.0 0 0"), "REGS 104 1.000000");
    EXPECT_EQ(server.quit(), 0);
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
        for (size_t i = 0; i + 1 < capture.samples.size(); i += 2) {
            heard.push_back(capture.samples[c.left ? i : i + 1]);
            silent.push_back(capture.samples[c.left ? i + 1 : i]);
        }
        ASSERT_GE(heard.size(), 4096u) << "less than four blocks were played";
        for (double v : silent)
            ASSERT_EQ(v, 0.0) << "sound on the side the balance turns off";
        double energy = 0.0;
        for (double v : heard)
            energy += v * v;
        ASSERT_GT(energy / heard.size(), 100.0 * 100.0) << "too quiet";
        double wanted = tonePower(heard, 0, heard.size(), c.frequency, 22050);
        for (double other : {c.frequency / 2, c.frequency * 2, c.frequency * 1.5, 300.0, 1000.0, 1320.0}) {
            EXPECT_GT(wanted, 50.0 * tonePower(heard, 0, heard.size(), other, 22050)) << other << " Hz";
        }
    }
}

}  // namespace
