// sound_play's parts in-process: the command line, the tracks made from files, and the sound server probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <cstring>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "player_options.h"
#include "player_output.h"
#include "player_scene.h"
#include "test_support.h"

namespace {

// These tests call the option parser, the scene builder, the output chooser and the capture
// measurer directly, without starting a player or a server. Most go through parse(), which runs
// options_parse on an argument list and hands back its verdict, the options and the error text
// together. The scene and output tests pass those options on to scene_from_files or output_choose,
// so they start from what the real parser yields. The sound files there are tiny placeholders. The
// capture test skips the parser: it fills in a PlayOutput by hand and measures WAV files built
// byte by byte.
struct Parsed {
    OptionsResult result;
    PlayOptions options;
    std::string error;
};

Parsed parse(std::vector<std::string> args) {
    // The options keep pointers into argv, so every argument vector stays alive for the whole test.
    static std::deque<std::vector<std::string>> kept;
    // The program name takes argv[0], as in main, so the case's own arguments start at index 1.
    args.insert(args.begin(), "sound_play");
    // push_back on a deque leaves references to its earlier elements valid, so options from former
    // calls can still be read after this one.
    kept.push_back(args);
    std::vector<char*> argv;
    // The pointers are taken from the stored copy, because the strings in args are gone once this
    // call returns.
    for (auto& a : kept.back())
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p;
    char error[512];
    // The count covers the program name but not the closing null pointer.
    p.result =
        options_parse(static_cast<int>(kept.back().size()), argv.data(), &p.options, error, sizeof error);
    p.error = error;
    return p;
}

TEST(PlayerOptions, AcceptedCommandLines) {
    // Files stand before, between and after options, in short and long spellings. --loop takes no
    // value, so the b.ogg behind it counts as the second file.
    Parsed p = parse({"a.wav", "-a", "0.5", "--balance", "1", "-p", "2", "--loop", "b.ogg", "-d", "3.5"});
    ASSERT_EQ(p.result, optionsPlay) << p.error;
    EXPECT_FLOAT_EQ(p.options.amplitude, 0.5f);
    EXPECT_FLOAT_EQ(p.options.balance, 1.0f);
    EXPECT_FLOAT_EQ(p.options.pitch, 2.0f);
    EXPECT_EQ(p.options.loop, 1);
    EXPECT_DOUBLE_EQ(p.options.duration, 3.5);
    ASSERT_EQ(p.options.fileCount, 2);
    EXPECT_STREQ(p.options.files[0], "a.wav");
    EXPECT_STREQ(p.options.files[1], "b.ogg");
    EXPECT_EQ(p.options.output, outputAuto);

    Parsed defaults = parse({"x.wav"});
    ASSERT_EQ(defaults.result, optionsPlay);
    // With the gain 2 / (100 - 100 A), 0.98 gives 2 / 2 = 1, so by default a file plays at its own
    // level.
    EXPECT_FLOAT_EQ(defaults.options.amplitude, 0.98f);
    EXPECT_FLOAT_EQ(defaults.options.balance, 0.5f);
    EXPECT_FLOAT_EQ(defaults.options.pitch, 1.0f);
    // The field is in milliseconds, while --wait on the command line is in seconds.
    EXPECT_EQ(defaults.options.readyTimeoutMs, 5000);

    // After "--" even a name that looks like an option is a file.
    Parsed dashes = parse({"--", "-a", "--demo"});
    ASSERT_EQ(dashes.result, optionsPlay);
    ASSERT_EQ(dashes.options.fileCount, 2);
    EXPECT_STREQ(dashes.options.files[0], "-a");

    // A capture or a spectrogram plays into the stand-in.
    Parsed capture = parse({"--spectrogram", "s.png", "x.wav"});
    ASSERT_EQ(capture.result, optionsPlay);
    // No --output was given: asking for the spectrogram is enough to switch from auto to capture.
    EXPECT_EQ(capture.options.output, outputCapture);
    EXPECT_STREQ(capture.options.spectrogramPath, "s.png");

    // A file that joins the run later comes after the others, with its time.
    Parsed later = parse({"--later", "1.5:b:c.wav", "a.wav"});
    ASSERT_EQ(later.result, optionsPlay) << later.error;
    // A later file is kept in its own list and not counted in fileCount.
    ASSERT_EQ(later.options.fileCount, 1);
    ASSERT_EQ(later.options.laterCount, 1);
    // Only the first colon separates the time from the name, so "1.5:b:c.wav" gives 1.5 and
    // "b:c.wav".
    EXPECT_STREQ(later.options.later[0], "b:c.wav");
    EXPECT_DOUBLE_EQ(later.options.laterAt[0], 1.5);

    EXPECT_EQ(parse({"--demo", "-o", "pulse"}).options.output, outputPulse);
    EXPECT_EQ(parse({"--demo", "-o", "alsa"}).options.output, outputAlsa);
    // Pitches the server takes as they are, up to the edges of its band.
    for (const char* pitch :
         {"1", "1.0", "1.0000001", "0.0101", "0.011", "0.5", "0.979", "1.011", "2", "100"}) {
        // 0.979 and 1.011 lie just beyond 0.98 and 1.01, which RefusedCommandLines expects to be
        // turned down. The two lists together pin both edges of the band around 1, so a change to
        // the band has to touch both.
        Parsed honoured = parse({"-p", pitch, "x.wav"});
        EXPECT_EQ(honoured.result, optionsPlay) << pitch << ": " << honoured.error;
    }
    EXPECT_EQ(parse({"--help"}).result, optionsDone);
}

// The pitches the help names are the ones the player takes: its upper bound, and its lower one unless the
// help says the pitches lie over it.
TEST(PlayerOptions, HelpNamesThePitchesThatAreTaken) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    options_usage(out);
    // The stream sets text and size when it is flushed or closed, so the help can be read only
    // after this. The buffer is then the caller's to free.
    fclose(out);
    std::string help(text, size);
    free(text);
    size_t at = help.find("--pitch");
    ASSERT_NE(at, std::string::npos) << help;
    std::string line = help.substr(at, help.find('\n', at) - at);
    // The match holds iterators into line, so line has to stay alive and unchanged while bounds is
    // used.
    std::smatch bounds;
    // Group 1 is the optional "over ", group 2 the lower bound and group 4 the upper one: "pitch
    // over 0.01 up to 100" gives "over ", "0.01" and "100".
    ASSERT_TRUE(
        std::regex_search(line, bounds, std::regex("pitch (over )?([0-9.]+?)(\\.\\.| up to )([0-9.]+)")))
        << line;
    Parsed low = parse({"-p", bounds[2].str(), "x.wav"});
    // "over" makes the lower bound exclusive, so that very number must be refused; without the
    // word it must be accepted. The upper bound is inclusive in either wording.
    EXPECT_EQ(low.result, bounds[1].matched ? optionsUsage : optionsPlay) << line << ": " << low.error;
    Parsed high = parse({"-p", bounds[4].str(), "x.wav"});
    EXPECT_EQ(high.result, optionsPlay) << line << ": " << high.error;
}

TEST(PlayerOptions, RefusedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        // A part of the expected error, looked up with find(), so the rest of the wording may
        // change. Where an option is named, it is in the spelling the user typed, such as -p or
        // --pitch.
        const char* message;
    };
    const Case cases[] = {
        {{}, "no sound file given"},
        {{"--demo", "x.wav"}, "takes no files"},
        {{"--demo", "--later", "1:x.wav"}, "takes no files"},
        {{"--later", "1:x.wav"}, "no sound file given"},
        {{"--later", "x.wav", "y.wav"}, "--later takes SECS:FILE, not \"x.wav\""},
        {{"--later", "soon:x.wav", "y.wav"}, "--later needs a number, not \"soon\""},
        {{"--later", "-1:x.wav", "y.wav"}, "--later -1 is outside"},
        {{"--volume", "1", "x.wav"}, "unknown option \"--volume\""},
        {{"x.wav", "-a"}, "-a needs a value"},
        {{"-a", "1.5", "x.wav"}, "-a 1.5 is outside 0..1"},
        {{"-b", "-0.1", "x.wav"}, "outside 0..1"},
        {{"-p", "0", "x.wav"}, "outside 0.01..100"},
        {{"-p", "2x", "x.wav"}, "needs a number, not \"2x\""},
        {{"-a", "nan", "x.wav"}, "needs a number"},
        {{"-d", "0", "x.wav"}, "outside"},
        {{"-o", "speakers", "x.wav"}, "auto, dsp, pulse, alsa or capture"},
        {{"-o", "dsp", "-c", "c.wav", "x.wav"}, "not --output dsp"},
        {{"-o", "alsa", "-s", "s.png", "x.wav"}, "not --output alsa"},
        // The server would play these at pitch 1.0: the float nearest 0.01 lies below its lowest pitch,
        // and the band around 1 is played unchanged.
        {{"-p", "0.01", "x.wav"}, "-p 0.01 would play at pitch 1.0"},
        {{"--pitch", "0.0100001", "x.wav"}, "would play at pitch 1.0"},
        {{"-p", "0.99", "x.wav"}, "would play at pitch 1.0"},
        {{"-p", "1.01", "x.wav"}, "would play at pitch 1.0"},
        {{"-p", "0.98", "x.wav"}, "would play at pitch 1.0"},
        {{"-p", "1.005", "x.wav"}, "would play at pitch 1.0"},
        {{"-p", "0.005", "x.wav"}, "outside 0.01..100"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result, optionsUsage) << c.message;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << "got: " << p.error;
    }
    // One file more than the limit of 128.
    std::vector<std::string> many(129, "x.wav");
    EXPECT_NE(parse(many).error.find("at most 128 files"), std::string::npos);
}

TEST(PlayerScene, FilesBecomeSlotsInOrder) {
    TempDir dir;
    std::string plain = dir.file("tone.wav");
    std::string blank = dir.file("my tone.ogg");
    // One byte is enough: building the scene does not require that the content is sound.
    writeFile(plain, "x");
    writeFile(blank, "y");
    Parsed p = parse({"--pan-sweep", plain, blank});
    ASSERT_EQ(p.result, optionsPlay);
    auto scene = std::make_unique<PlayScene>();
    char error[512];
    ASSERT_EQ(scene_from_files(&p.options, scene.get(), error, sizeof error), 0) << error;
    ASSERT_EQ(scene->count, 2);
    EXPECT_EQ(scene->tracks[0].slot, 0);
    EXPECT_EQ(scene->tracks[1].slot, 1);
    // The scene keeps the name as given, blank included.
    EXPECT_EQ(std::string(scene->tracks[1].path), blank);
    // A sweep runs from the right (0) to the left (1) over the run.
    EXPECT_FLOAT_EQ(scene_balance(&scene->tracks[0], 0.0, 4.0), 0.0f);
    // One second of a four-second run: 1 / 4 = 0.25. The next check asks at 9 s, past the end,
    // where the balance stays at 1 and does not go on to 2.25.
    EXPECT_FLOAT_EQ(scene_balance(&scene->tracks[0], 1.0, 4.0), 0.25f);
    EXPECT_FLOAT_EQ(scene_balance(&scene->tracks[0], 9.0, 4.0), 1.0f);

    // The run lasts to the end of the longest file that does not loop.
    scene->tracks[0].usable = scene->tracks[1].usable = 1;
    // No server has converted the placeholders, so the test itself marks them usable and sets
    // their lengths.
    scene->tracks[0].duration = 1.5;
    scene->tracks[1].duration = 2.5;
    EXPECT_DOUBLE_EQ(scene_length(scene.get(), 0.0), 2.5);
    // The second argument is the duration asked for, with 0 for none. A given 7 s wins over the
    // longest file's 2.5 s.
    EXPECT_DOUBLE_EQ(scene_length(scene.get(), 7.0), 7.0);
    scene->tracks[1].loop = 1;
    // The 2.5 s track now loops and no longer counts, which leaves the other one's 1.5 s.
    EXPECT_DOUBLE_EQ(scene_length(scene.get(), 0.0), 1.5);
    scene->tracks[0].loop = 1;
    // When both tracks loop and no duration is given, nothing sets an end and the length is 0.
    EXPECT_DOUBLE_EQ(scene_length(scene.get(), 0.0), 0.0);
}

TEST(PlayerScene, MissingFileIsReportedBeforeAnythingElse) {
    TempDir dir;
    std::string present = dir.file("a.wav");
    writeFile(present, "x");
    // The readable file comes first, so the check has to go past it to find the missing one.
    Parsed p = parse({present, dir.file("missing.wav")});
    auto scene = std::make_unique<PlayScene>();
    char error[512];
    EXPECT_EQ(scene_from_files(&p.options, scene.get(), error, sizeof error), -1);
    EXPECT_EQ(std::string(error), "cannot read " + dir.file("missing.wav") + ": No such file or directory");
}

TEST(PlayerOutput, ServerAndCaptureAreCheckedBeforeAnythingStarts) {
    TempDir dir;
    std::string plain = dir.file("plain");
    writeFile(plain, "#!/bin/sh\n");
    // With no execute bit set for anyone, the check fails for root as well.
    chmod(plain.c_str(), 0644);
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--server", "/nonexistent/sound_server"}, "cannot run /nonexistent/sound_server: no such file"},
        {{"--server", dir.path}, "cannot run " + dir.path + ": it is a folder"},
        {{"--server", plain}, "cannot run " + plain + ": Permission denied"},
        {{"--capture", "/nonexistent/out.wav"},
         "cannot write the capture /nonexistent/out.wav: its folder /nonexistent: no such folder"},
        {{"--spectrogram", dir.path + "/no/s.png"},
         "cannot write the spectrogram " + dir.path + "/no/s.png: its folder " + dir.path +
             "/no: no such folder"},
        {{"--capture", dir.path}, "cannot write the capture " + dir.path + ": it is a folder"},
    };
    auto output = std::make_unique<PlayOutput>();
    for (const auto& c : cases) {
        // /bin/true can be run, so the capture cases get past the server check. The server cases
        // add a second --server, and the last one given has to win.
        std::vector<std::string> args = {"--server", "/bin/true"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("x.wav");
        Parsed p = parse(args);
        // The parser accepts all these paths; it is output_choose that looks at the file system.
        ASSERT_EQ(p.result, optionsPlay) << p.error;
        char error[1024];
        EXPECT_EQ(output_choose(&p.options, output.get(), error, sizeof error), -1) << c.error;
        EXPECT_EQ(std::string(error), c.error);
    }
}

TEST(PlayerOutput, TheChoiceReachesTheServerThroughItsVariable) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;  // what the server gets beyond the inherited environment
    } cases[] = {
        {{}, {}},
        {{"-o", "auto"}, {}},
        {{"-o", "pulse"}, {"ZUVELON_SOUND_OUTPUT=pulse"}},
        {{"-o", "alsa"}, {"ZUVELON_SOUND_OUTPUT=alsa"}},
    };
    // One object serves all cases in turn, so each choice has to replace the former one's
    // variables: after pulse, alsa must leave only its own.
    auto output = std::make_unique<PlayOutput>();
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--server", "/bin/true", "x.wav"});
        Parsed p = parse(args);
        ASSERT_EQ(p.result, optionsPlay) << p.error;
        char error[1024];
        ASSERT_EQ(output_choose(&p.options, output.get(), error, sizeof error), 0) << error;
        std::vector<std::string> env;
        // The list ends with a null pointer. The comparison below is exact, so auto must add
        // nothing at all.
        for (int i = 0; output->env[i]; i++)
            env.push_back(output->env[i]);
        EXPECT_EQ(env, c.env) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// Little-endian bytes of v.
std::string le(uint32_t v, int bytes) {
    std::string out;
    // Lowest byte first: 44100 is 0xAC44, so le(44100, 4) gives 44 AC 00 00.
    for (int i = 0; i < bytes; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// A WAV file: "fmt " of the given format, the chunks given before the data, then dataBytes of silence.
std::string wavBytes(int channels, uint32_t rate, int bits, const std::string& before, size_t dataBytes) {
    // Format tag 1 is PCM. The fields after the rate are bytes per second and bytes per frame:
    // 48000 Hz in 16-bit stereo gives 192000 and 4.
    std::string fmt = le(1, 2) + le(channels, 2) + le(rate, 4) + le(rate * channels * bits / 8, 4) +
                      le(channels * bits / 8, 2) + le(bits, 2);
    std::string body = "WAVEfmt " + le(16, 4) + fmt + before + "data" +
                       le(static_cast<uint32_t>(dataBytes), 4) + std::string(dataBytes, '\0');
    // The RIFF size counts what follows it: 36 + dataBytes with no extra chunk, which puts the
    // samples at byte 44.
    return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

// The capture's seconds and rate come from its own header (the live way's device picks its rate); what no
// header tells is taken at the rate the server said it plays at, 16-bit stereo after 44 bytes.
TEST(PlayerOutput, CaptureIsMeasuredByItsOwnHeader) {
    // The size field says 5 and leaves out the padding byte, so the chunk takes 8 + 5 + 1 = 14
    // bytes and the samples start at byte 58. A reader that forgot the padding would look for
    // "data" one byte early.
    const std::string list = "LIST" + le(5, 4) + std::string("abcde") + '\0';  // odd: one byte of padding
    struct Case {
        const char* what;
        std::string bytes;
        // Data bytes over bytes per second: 4000 bytes of 8-bit mono at 8000 Hz last 0.5 s. The
        // case without RIFF has 176400 bytes after the first 44, and at the assumed 44100 * 4 per
        // second that is 1 s.
        double seconds;
        int rate, bits, channels;
    } cases[] = {
        {"the live way at 48000 Hz", wavBytes(2, 48000, 16, "", 48000 * 4), 1.0, 48000, 16, 2},
        {"a card of one rate", wavBytes(2, 44100, 16, "", 44100 * 2), 0.5, 44100, 16, 2},
        {"the exact way", wavBytes(2, 22050, 16, "", 22050 * 4 * 2), 2.0, 22050, 16, 2},
        {"a chunk before the data", wavBytes(2, 32000, 16, list, 32000 * 4), 1.0, 32000, 16, 2},
        {"8-bit mono", wavBytes(1, 8000, 8, "", 4000), 0.5, 8000, 8, 1},
        {"no header written yet", "", 0.0, 44100, 16, 2},
        {"a header cut short", wavBytes(2, 48000, 16, "", 0).substr(0, 30), 0.0, 44100, 16, 2},
        {"rate 0 in the header", wavBytes(2, 0, 16, "", 44100 * 4), 1.0, 44100, 16, 2},
        {"no RIFF", std::string(44, 'x') + std::string(44100 * 4, '\0'), 1.0, 44100, 16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::unique_ptr<PlayOutput> out(new PlayOutput());
        snprintf(out->capturePath, sizeof out->capturePath, "%s", dir.file("capture.wav").c_str());
        // This rate is for files whose header tells none. The cases at 48000, 22050, 32000 and
        // 8000 Hz show that a readable header wins over it.
        out->rate = 44100;
        writeFile(out->capturePath, c.bytes);
        CaptureWritten written;
        // An empty or cut-off file still counts as written, with a length of 0 s.
        ASSERT_EQ(output_capture_written(out.get(), &written), 0);
        EXPECT_NEAR(written.seconds, c.seconds, 1e-9);
        EXPECT_EQ(written.rate, c.rate);
        EXPECT_EQ(written.bits, c.bits);
        EXPECT_EQ(written.channels, c.channels);
    }
    // No file at all: nothing was written.
    TempDir dir;
    std::unique_ptr<PlayOutput> out(new PlayOutput());
    snprintf(out->capturePath, sizeof out->capturePath, "%s", dir.file("none.wav").c_str());
    CaptureWritten written;
    // Only here is the result -1, which keeps a missing capture apart from an empty one.
    EXPECT_EQ(output_capture_written(out.get(), &written), -1);
}

}  // namespace
