// Formats told by their content, end to end: the real server converts MIDI, Opus, MPEG audio under a name
// that lies and a WAV without sizes, each heard through the device stand-in exactly as the program that
// reads it converts it; a missing renderer is named with its package while the other formats still play.
// Slots 50..59 belong to these tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dsp_standin_env.h"
#include "launched_server.h"
#include "midi_writer.h"
#include "test_support.h"
#include "tone_measure.h"
#include "wav_writer.h"

namespace {

const char* const kSox = "/usr/bin/sox";
const char* const kRenderer = "/usr/bin/fluidsynth";
const char* const kSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const kOpusDecoder = "/usr/bin/opusdec";
const char* const kOpusEncoder = "/usr/bin/opusenc";

// A piano A4, then a flute E5 on another channel: two General MIDI programs, two pitches apart in time.
const std::vector<MidiNote> kTune = {
    {0, 0, 69, 0.0, 0.5},
    {1, 73, 76, 0.7, 0.5},
};
constexpr double kTuneEnd = 1.2;

std::string run(const std::vector<std::string>& argv) {
    ProgramResult r = runProgram(argv[0], argv, {}, 60000);
    return r.status == 0 ? std::string() : argv[0] + " failed: " + r.output;
}

// The files of the corpus, made here by the tools a user has.
struct Corpus {
    TempDir dir;
    std::string midi = dir.file("tune.mid");
    std::string opus = dir.file("chord.opus");
    std::string mp3AsWav = dir.file("song.wav");
    std::string mp3Bare = dir.file("song");
    std::string wavUnsized = dir.file("recorded.wav");
    std::string problem;  // why the corpus could not be made, empty when it was

    Corpus() {
        writeFile(midi, midiFile(kTune));
        std::string wav48 = dir.file("chord48.wav"), mp3 = dir.file("made.mp3"),
                    plain = dir.file("plain.wav");
        for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
                 {kSox, "-n", "-r", "48000", "-b", "16", "-c", "2", wav48, "synth", "1.5", "sine", "523.25",
                  "sine", "659.26", "gain", "-6"},
                 {kOpusEncoder, "--quiet", wav48, opus},
                 {kSox, "-n", "-r", "44100", "-c", "2", mp3, "synth", "1.0", "sine", "392", "gain", "-6"},
                 {kSox, "-n", "-r", "22050", "-b", "16", "-c", "2", plain, "synth", "1.25", "sine", "330",
                  "gain", "-6"},
             }) {
            problem = run(argv);
            if (!problem.empty())
                return;
        }
        std::string bytes = readFile(mp3);
        writeFile(mp3AsWav, bytes);
        writeFile(mp3Bare, bytes);
        // A recorder that never came back to its header: both sizes 0, the samples behind them.
        std::string image = readFile(plain);
        wavPlace(image, 4, wavLe32(0));
        wavPlace(image, 40, wavLe32(0));
        writeFile(wavUnsized, image);
    }
};

// The program lines that convert the file by themselves, "OUT" standing for the output and "FIRST" for the
// intermediate file of a two-step conversion.
using Lines = std::vector<std::vector<std::string>>;

struct Conversion {
    std::string problem;
    DspCapture wav;
};

Conversion convertByHand(const Lines& lines, const TempDir& dir) {
    Conversion c;
    std::string out = dir.file("own.wav"), first = dir.file("own-first.wav");
    for (std::vector<std::string> argv : lines) {
        for (std::string& word : argv)
            word = word == "OUT" ? out : (word == "FIRST" ? first : word);
        c.problem = run(argv);
        if (!c.problem.empty())
            return c;
    }
    c.wav = readDspCapture(out);
    if (!c.wav.valid || c.wav.channels != 2 || c.wav.bits != 16)
        c.problem = "the tools' own conversion is no 16-bit stereo WAV";
    return c;
}

// Where in the capture the sound begins: it starts with a block, and every sample of the conversion
// follows (the amplitude 0.98 at the centre passes samples through), unchanged or, where sox reduces its
// precision to 16 bits, within the 2 steps by which its dither, seeded anew on each run, makes two of its own
// conversions differ. -1 when it is nowhere.
long findConversion(const std::vector<int16_t>& capture, const std::vector<int16_t>& sound, int tolerance) {
    const size_t block = 1024 * 2;
    for (size_t at = 0; at + sound.size() <= capture.size(); at += block) {
        bool same = true;
        for (size_t i = 0; same && i < sound.size(); i++)
            same = std::abs(capture[at + i] - sound[i]) <= tolerance;
        if (same)
            return static_cast<long>(at);
    }
    return -1;
}

double parseDuration(const std::string& reply, int slot) {
    int answered = -1;
    float seconds = -1.0f;
    if (sscanf(reply.c_str(), "REGS %d %f", &answered, &seconds) != 2 || answered != slot)
        return -1.0;
    return seconds;
}

TEST(ServerFormats, EachIsHeardAsItsOwnProgramConvertsIt) {
    Corpus corpus;
    ASSERT_EQ(corpus.problem, "");
    const double block = 1024.0 / 22050.0;
    struct Case {
        const char* what;
        std::string file;
        const char* pitch;
        Lines own;
        double lowest, highest;    // the duration the reply may carry
        std::vector<double> keys;  // pitches heard in turn (MIDI), in Hz at pitch 1
        bool dithered;             // sox reduces the precision: equal within its dither
    } cases[] = {
        // The release of the last note rings on for a while after its key is let go.
        {"MIDI",
         corpus.midi,
         "1.0",
         {{kRenderer, "-niq", "-g", "0.3", "-F", "OUT", "-r", "22050", kSoundFont, corpus.midi}},
         kTuneEnd,
         kTuneEnd + 6.0,
         {midiKeyHz(69), midiKeyHz(76)},
         false},
        {"MIDI at pitch 2",
         corpus.midi,
         "2.0",
         {{kRenderer, "-niq", "-g", "0.3", "-F", "OUT", "-r", "11025", kSoundFont, corpus.midi}},
         kTuneEnd,
         kTuneEnd + 6.0,
         {midiKeyHz(69), midiKeyHz(76)},
         false},
        // 5512 Hz is below what the renderer writes: it renders at 8000 Hz and sox resamples.
        {"MIDI at pitch 4, in two steps",
         corpus.midi,
         "4.0",
         {{kRenderer, "-niq", "-g", "0.3", "-F", "FIRST", "-r", "8000", kSoundFont, corpus.midi},
          {kSox, "FIRST", "-r", "5512", "-c2", "-b", "16", "OUT"}},
         kTuneEnd,
         kTuneEnd + 6.0,
         {midiKeyHz(69), midiKeyHz(76)},
         true},
        {"Opus",
         corpus.opus,
         "1.0",
         {{kOpusDecoder, "--quiet", "--force-stereo", "--rate", "22050", corpus.opus, "OUT"}},
         1.5 - block,
         1.5 + block,
         {},
         false},
        {"Opus at pitch 0.5",
         corpus.opus,
         "0.5",
         {{kOpusDecoder, "--quiet", "--force-stereo", "--rate", "44100", corpus.opus, "OUT"}},
         1.5 - block,
         1.5 + block,
         {},
         false},
        {"MP3 named .wav",
         corpus.mp3AsWav,
         "1.0",
         {{kSox, "-t", "mp3", corpus.mp3AsWav, "-r", "22050", "-c2", "-b", "16", "OUT"}},
         1.0 - block,
         1.0 + block,
         {},
         true},
        {"MP3 without an extension",
         corpus.mp3Bare,
         "1.0",
         {{kSox, "-t", "mp3", corpus.mp3Bare, "-r", "22050", "-c2", "-b", "16", "OUT"}},
         1.0 - block,
         1.0 + block,
         {},
         true},
        {"WAV without sizes",
         corpus.wavUnsized,
         "1.0",
         {{kSox, "--ignore-length", corpus.wavUnsized, "-r", "22050", "-c2", "-b", "16", "OUT"}},
         1.25 - block,
         1.25 + block,
         {},
         false},
    };
    int slot = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        Conversion own = convertByHand(c.own, work);
        ASSERT_EQ(own.problem, "");
        double ownSeconds = own.wav.samples.size() / 2.0 / own.wav.rate;

        LaunchedServer server;
        ASSERT_TRUE(server.start()) << server.client.error << "\n" << server.output();
        double seconds =
            parseDuration(server.regs(c.file + " " + std::to_string(slot) + " 0 " + c.pitch + " 0 0"), slot);
        EXPECT_NEAR(seconds, ownSeconds, 1e-5) << server.output();
        EXPECT_GE(seconds, c.lowest);
        EXPECT_LE(seconds, c.highest);
        double pitch = std::stod(c.pitch);
        server.send("ACTV " + std::to_string(slot) + " 1");
        server.drive(slot, "0.98", "0.5", static_cast<int>(ownSeconds / pitch * 100) + 60);
        EXPECT_EQ(server.quit(), 0);
        EXPECT_EQ(server.output().find("problem"), std::string::npos) << server.output();

        DspCapture capture = readDspCapture(server.capturePath);
        ASSERT_TRUE(capture.valid);
        long at = findConversion(capture.samples, own.wav.samples, c.dithered ? 2 : 0);
        EXPECT_GE(at, 0) << "the capture does not hold the program's own conversion";

        if (!c.keys.empty() && at >= 0) {
            // Each key in its own time: the piano's A4 first, the flute's E5 after it.
            std::vector<double> left;
            for (size_t i = static_cast<size_t>(at); i < capture.samples.size(); i += 2)
                left.push_back(capture.samples[i]);
            auto window = [&](double from, double to) {
                size_t a = static_cast<size_t>(from / pitch * 22050),
                       b = static_cast<size_t>(to / pitch * 22050);
                return std::pair<size_t, size_t>(a, std::min(b, left.size()));
            };
            const std::pair<double, double> times[2] = {{0.05, 0.45}, {0.8, 1.15}};
            for (int k = 0; k < 2; k++) {
                auto [from, to] = window(times[k].first, times[k].second);
                double wanted = c.keys[k] * pitch, other = c.keys[1 - k] * pitch;
                double level = toneLevel(left, from, to, wanted, 22050);
                EXPECT_GT(level, 100.0) << "key " << k << " at " << wanted << " Hz is not heard";
                EXPECT_GT(level, 5.0 * toneLevel(left, from, to, other, 22050)) << "key " << k;
                // Nothing between them: the note is on its key, not a neighbour's.
                EXPECT_GT(level, 5.0 * toneLevel(left, from, to, wanted * std::pow(2.0, 1.5 / 12), 22050));
                EXPECT_GT(level, 5.0 * toneLevel(left, from, to, wanted * std::pow(2.0, -1.5 / 12), 22050));
            }
        }
        slot++;
    }
}

// What is missing, bound over its path in a private mount namespace for the server alone.
struct Missing {
    const char* what;
    std::string target;
    bool directory;
    std::string says;
};

TEST(ServerFormats, AMissingProgramIsNamedAndTheOthersStillPlay) {
    SKIP_WITHOUT_NAMESPACES();
    Corpus corpus;
    ASSERT_EQ(corpus.problem, "");
    const Missing cases[] = {
        {"renderer", kRenderer, false,
         "SoundServer:cannot convert MIDI without /usr/bin/fluidsynth (install the package fluidsynth)"},
        {"sound font", "/usr/share/sounds/sf2", true,
         "SoundServer:cannot convert MIDI without the sound font /usr/share/sounds/sf2/TimGM6mb.sf2 (install "
         "the "
         "package timgm6mb-soundfont)"},
        {"Opus decoder", kOpusDecoder, false,
         "SoundServer:cannot convert Opus without /usr/bin/opusdec (install the package opus-tools)"},
    };
    for (const Missing& m : cases) {
        SCOPED_TRACE(m.what);
        TempDir hide;
        // An empty folder hides a folder; a file without execute permission is no program to run.
        std::string empty = hide.file("empty");
        if (m.directory)
            ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
        else
            writeFile(empty, "");
        LaunchedServer server;
        ASSERT_TRUE(server.start({"LAUNCH_BIND=" + empty + ":" + m.target})) << server.client.error << "\n"
                                                                             << server.output();
        bool midi = m.target != kOpusDecoder;
        const std::string& lost = midi ? corpus.midi : corpus.opus;
        const std::string& kept = midi ? corpus.opus : corpus.midi;
        SoundClientSound sound;
        EXPECT_EQ(client_register(&server.client, 58, lost.c_str(), 0, 1.0f, 30000, &sound), SOUND_REFUSED);
        // The library's message carries the server's line: the format, what is missing, the package.
        EXPECT_NE(std::string(server.client.error).find(m.says.substr(strlen("SoundServer:"))),
                  std::string::npos)
            << server.client.error;
        EXPECT_NE(server.output().find(m.says + "\nSoundServer:open problem for:\n\t " + lost),
                  std::string::npos)
            << server.output();
        ASSERT_EQ(client_register(&server.client, 59, kept.c_str(), 0, 1.0f, 30000, &sound), 0)
            << server.client.error;
        EXPECT_GT(sound.fileSeconds, 1.2);
        ASSERT_EQ(client_register(&server.client, 57, corpus.mp3AsWav.c_str(), 0, 1.0f, 30000, &sound), 0)
            << server.client.error;
        EXPECT_NEAR(sound.fileSeconds, 1.0, 1024.0 / 22050);
        EXPECT_EQ(server.quit(), 0);
    }
}

}  // namespace
