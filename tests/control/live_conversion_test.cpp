// The live way's conversions in-process, with the real converters: answered while the converter still
// writes, the length right for every format, several side by side matched by slot, a second registration of a
// slot behind the first, levels and switches of a converting slot kept, no more converters than processors,
// and the source heard exactly as converted, never past what is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/live_conversion.h"
#include "control/message_channel.h"
#include "midi_writer.h"
#include "sound_make.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "test_clock.h"
#include "test_support.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBytesPerSecond = kRate * 4;
// Liveness only: how long a test waits for something that must come.
constexpr int kPatienceMs = 120000;

// The files, made once for all tests by the tools a user has.
struct Corpus {
    TempDir dir;
    std::string problem;
    std::string wav = dir.file("long.wav"), aiff = dir.file("long.aiff"), flac = dir.file("long.flac"),
                ogg = dir.file("long.ogg"), mp3 = dir.file("long.mp3"), opus = dir.file("long.opus"),
                midi = dir.file("long.mid"), shortWav = dir.file("short.wav"), band = dir.file("band.mid");
    std::vector<std::string> lengths;  // "N.wav" files of N seconds

    Corpus() {
        const std::vector<std::string> tone = {"synth", "60", "sine", "440", "gain", "-6"};
        for (const std::string* file : {&wav, &aiff, &flac, &ogg, &mp3}) {
            // The encoders choose their own precision.
            bool pcm = file == &wav || file == &aiff;
            if (!soxMake(*file,
                         pcm ? soxFormat(44100, 2) : std::vector<std::string>{"-r", "44100", "-c", "2"}, tone,
                         &problem))
                return;
            problem.clear();
        }
        if (!soxMake(shortWav, soxFormat(22050, 1), {"synth", "1", "sine", "660"}, &problem))
            return;
        problem.clear();
        std::string wav48 = dir.file("tone48.wav");
        if (!soxMake(wav48, soxFormat(48000, 2), tone, &problem))
            return;
        ProgramResult encoded =
            runProgram("/usr/bin/opusenc", {"opusenc", "--quiet", wav48, opus}, {}, 120000);
        if (encoded.status != 0) {
            problem = "opusenc: " + encoded.output;
            return;
        }
        problem.clear();
        // A minute of notes, one a second; the music ends as the last key is let go, at 59.5 s.
        std::vector<MidiNote> notes;
        for (int i = 0; i < 60; i++)
            notes.push_back({0, 0, 60 + i % 12, static_cast<double>(i), 0.5});
        writeFile(midi, midiFile(notes));
        // Ten seconds of eight programs entering one after the other, drums among them, at several strengths.
        std::vector<MidiNote> bandNotes;
        for (int i = 0; i < 40; i++)
            bandNotes.push_back(
                {i % 8 == 7 ? 9 : i % 8, (i % 8) * 11, 40 + (i * 5) % 40, i * 0.25, 0.6, 50 + (i * 13) % 70});
        writeFile(band, midiFile(bandNotes));
        for (int seconds : {20, 3, 11, 7, 2, 15}) {
            std::string file = dir.file(std::to_string(seconds) + ".wav");
            if (!soxMake(file, soxFormat(44100, 2), {"synth", std::to_string(seconds), "sine", "300"},
                         &problem))
                return;
            problem.clear();
            lengths.push_back(file);
        }
    }
};

Corpus* corpus = nullptr;

// The processes this test process has started and not reaped.
int childCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* task = tasks ? readdir(tasks) : nullptr) {
        if (task->d_name[0] == '.')
            continue;
        std::string list = readFile(std::string("/proc/self/task/") + task->d_name + "/children");
        int pid;
        int used = 0;
        const char* at = list.c_str();
        while (sscanf(at, "%d%n", &pid, &used) == 1) {
            count++;
            at += used;
        }
    }
    if (tasks)
        closedir(tasks);
    return count;
}

struct Answer {
    int slot = -1;
    double seconds = -1;
    bool growing = false;  // the slot's source was still being written when the answer came
    std::string text;
};

class LiveConversion : public ::testing::Test {
   protected:
    int savedCommand = -1, savedReply = -1;

    static void SetUpTestSuite() {
        corpus = new Corpus;
    }
    static void TearDownTestSuite() {
        delete corpus;
        corpus = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(corpus->problem, "");
        savedCommand = commandQueue;
        savedReply = replyQueue;
        commandQueue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        replyQueue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(commandQueue, 0);
        ASSERT_GE(replyQueue, 0);
        sourceTableReset();
        liveConversionReset();
    }
    void TearDown() override {
        liveConversionQuit();
        sourceTableReset();
        msgctl(commandQueue, IPC_RMID, nullptr);
        msgctl(replyQueue, IPC_RMID, nullptr);
        commandQueue = savedCommand;
        replyQueue = savedReply;
    }

    void start(int slot, const std::string& name, int loop = 0) {
        liveConversionStart(slot, name.c_str(), loop, 1.0f, kRate);
    }
    // A reply sent by now, or an empty text.
    static std::string replyNow() {
        MessageBuffer reply;
        ssize_t n = msgrcv(replyQueue, &reply, sizeof reply.mtext, 0, IPC_NOWAIT);
        return n > 0 ? std::string(reply.mtext) : std::string();
    }
    // Polls as the live loop does, every millisecond, until the next answer; each runs after every poll.
    Answer answer(const std::function<void()>& each = {}) {
        Answer a;
        long long until = nowMs() + kPatienceMs;
        while (nowMs() < until) {
            liveConversionPoll();
            if (each)
                each();
            a.text = replyNow();
            if (!a.text.empty()) {
                float seconds = -1;
                sscanf(a.text.c_str(), "REGS %d %f", &a.slot, &seconds);
                a.seconds = seconds;
                if (a.slot >= 0 && a.slot < kSlotCount && sources[a.slot])
                    a.growing = sources[a.slot]->convertedBytes >= 0;
                return a;
            }
            sleepMs(1);
        }
        a.text = "<no answer>";
        return a;
    }
    // Polls until no conversion is left for slot (the converter ended and the source is complete).
    void settle(int slot) {
        long long until = nowMs() + kPatienceMs;
        while (nowMs() < until && sources[slot] && sources[slot]->convertedBytes >= 0) {
            liveConversionPoll();
            sleepMs(2);
        }
    }
};

// Plays a source as the mixer would, a 1024-frame chunk now and then while it grows: every byte heard must be
// the byte finally converted at that place, and the silence in place of what is not written yet must not move
// the sound on.
struct Listener {
    std::string heard;
    bool silenceOnly = true;  // every byte not heard was silence
    void step(SoundSource* source) {
        if (source->bytesRemaining == kNeverStarted)
            rewindSource(source);
        int rem = source->bytesRemaining;
        if (rem <= 0)
            return;
        int chunk = rem < 4096 ? rem : 4096;
        source->bytesRemaining = rem - chunk;
        sourceReadChunk(source, chunk, rem);
        int givenBack = source->bytesRemaining - (rem - chunk);
        const char* at = reinterpret_cast<const char*>(source->buffer + source->chunkAt);
        heard.append(at, static_cast<size_t>(chunk - givenBack));
        for (int i = chunk - givenBack; i < chunk; i++)
            silenceOnly = silenceOnly && at[i] == 0;
    }
};

// The sample data of a complete source, read from its own file.
std::string finalData(const SoundSource* source) {
    std::string data(static_cast<size_t>(source->dataSize), '\0');
    ssize_t got = pread(fileno(source->file), &data[0], data.size(), source->dataOffset);
    data.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return data;
}

struct FormatCase {
    const char* what;
    std::string Corpus::*file;
    double lowest, highest;  // the length the answer may carry
};

// Every format is answered while its converter still writes, with its length, and heard as converted from
// its first byte; the MIDI renderer lets the last note ring on after the music, which the answer leaves out.
TEST_F(LiveConversion, EachFormatIsAnsweredWhileConvertingAndHeardAsConverted) {
    const FormatCase cases[] = {
        {"WAV", &Corpus::wav, 59.99, 60.01},   {"AIFF", &Corpus::aiff, 59.99, 60.01},
        {"FLAC", &Corpus::flac, 59.99, 60.01}, {"Ogg Vorbis", &Corpus::ogg, 59.99, 60.01},
        {"MP3", &Corpus::mp3, 59.9, 60.2},     {"Opus", &Corpus::opus, 59.99, 60.01},
        {"MIDI", &Corpus::midi, 59.49, 59.51},
    };
    int slot = 10;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        start(slot, corpus->*c.file);
        Answer a = answer();
        ASSERT_EQ(a.slot, slot) << a.text;
        EXPECT_GE(a.seconds, c.lowest) << a.text;
        EXPECT_LE(a.seconds, c.highest) << a.text;
        EXPECT_TRUE(a.growing) << "answered only once the whole file was converted";
        SoundSource* source = sources[slot];
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(registered[slot], 1);
        EXPECT_FALSE(liveConversionBusy(slot));
        Listener listener;
        long long until = nowMs() + kPatienceMs;
        while (source->convertedBytes >= 0 && nowMs() < until) {
            listener.step(source);
            liveConversionPoll();
            sleepMs(1);
        }
        ASSERT_EQ(source->convertedBytes, -1) << "the converter never ended";
        while (source->bytesRemaining > 0)
            listener.step(source);
        std::string converted = finalData(source);
        EXPECT_TRUE(listener.silenceOnly) << "something other than silence where the writing stood";
        EXPECT_EQ(listener.heard.size(), converted.size());
        EXPECT_TRUE(listener.heard == converted) << "the sound heard is not the sound converted";
        // The start is the sound, not silence.
        int loudest = 0;
        for (size_t i = 0; i + 1 < converted.size() && i < kBytesPerSecond / 10; i += 2) {
            unsigned low = static_cast<unsigned char>(converted[i]),
                     high = static_cast<unsigned char>(converted[i + 1]);
            loudest = std::max(loudest, std::abs(static_cast<int>(static_cast<int16_t>(low | (high << 8)))));
        }
        if (std::string(c.what) != "MIDI") {
            EXPECT_GT(loudest, 4000) << "the first tenth of a second is silent";
        }
        slot++;
    }
}

// The live way's renderer loads each program's samples only as the music selects it, to start sooner; what it
// renders is the music the exact way's line renders from the same file. Not byte for byte: loaded so, the
// renderer lets quiet note tails (here mostly the drums') ring on longer; the difference measured 62 dB
// below the music, and the rendering ended 640 frames later. A lost gain, program or rate would be 10 dB or
// less below it.
TEST_F(LiveConversion, MidiRendersTheMusicTheExactWayRenders) {
    start(12, corpus->band);
    Answer a = answer();
    ASSERT_EQ(a.slot, 12) << a.text;
    settle(12);
    ASSERT_NE(sources[12], nullptr);
    ASSERT_EQ(sources[12]->convertedBytes, -1) << "the renderer never ended";
    std::string live = finalData(sources[12]);
    TempDir own;
    std::string exactFile = own.file("exact.wav");
    ProgramResult exact =
        runProgram("/usr/bin/fluidsynth",
                   {"fluidsynth", "-niq", "-g", "0.3", "-F", exactFile, "-r", std::to_string(kRate),
                    "/usr/share/sounds/sf2/TimGM6mb.sf2", corpus->band},
                   {}, kPatienceMs);
    ASSERT_EQ(exact.status, 0) << exact.output;
    std::string exactBytes = readFile(exactFile);
    size_t data = exactBytes.find("data");
    ASSERT_LT(data, 200u) << "no data chunk in the exact way's rendering";
    std::string exactData = exactBytes.substr(data + 8);
    ASSERT_GE(live.size(), exactData.size());
    EXPECT_LE(live.size() - exactData.size(), static_cast<size_t>(kBytesPerSecond / 2));
    double music = 0, difference = 0;
    for (size_t i = 0; i + 1 < exactData.size(); i += 2) {
        auto sample = [i](const std::string& d) {
            return static_cast<double>(static_cast<int16_t>(static_cast<unsigned char>(d[i]) |
                                                            (static_cast<unsigned char>(d[i + 1]) << 8)));
        };
        music += sample(exactData) * sample(exactData);
        difference += (sample(live) - sample(exactData)) * (sample(live) - sample(exactData));
    }
    ASSERT_GT(music, 0) << "the exact way's rendering is silent";
    EXPECT_LT(difference, music * 1e-5)
        << "the renderings differ by " << 10 * std::log10(difference / music) << " dB";
}

// Conversions of different lengths side by side: each slot answered once, with its own file's length, and
// the long one holds none of the short ones up.
TEST_F(LiveConversion, SideBySideEachSlotGetsItsOwnAnswer) {
    std::vector<double> expected;
    for (size_t i = 0; i < corpus->lengths.size(); i++) {
        start(static_cast<int>(20 + i), corpus->lengths[i]);
        expected.push_back(std::stod(corpus->lengths[i].substr(corpus->lengths[i].rfind('/') + 1)));
    }
    std::vector<int> answered(corpus->lengths.size(), 0);
    for (size_t n = 0; n < corpus->lengths.size(); n++) {
        Answer a = answer();
        ASSERT_GE(a.slot, 20) << a.text;
        ASSERT_LT(a.slot, 20 + static_cast<int>(corpus->lengths.size())) << a.text;
        answered[a.slot - 20]++;
        EXPECT_NEAR(a.seconds, expected[a.slot - 20], 0.001) << a.text;
        ASSERT_NE(sources[a.slot], nullptr);
    }
    for (size_t i = 0; i < answered.size(); i++)
        EXPECT_EQ(answered[i], 1) << "slot " << 20 + i;
    EXPECT_EQ(replyNow(), "") << "an answer too many";
    for (size_t i = 0; i < corpus->lengths.size(); i++)
        settle(static_cast<int>(20 + i));
    EXPECT_EQ(childCount(), 0) << "a converter left unreaped";
}

// A slot registered anew plays its old sound until the answer; a second "REGS" behind a first still
// converting is answered after it, in order, and the slot ends with the sound of the last.
TEST_F(LiveConversion, ASecondRegistrationOfASlotWaitsBehindTheFirst) {
    start(5, corpus->shortWav);
    Answer first = answer();
    ASSERT_EQ(first.text, "REGS 5 1.000000");
    SoundSource* old = sources[5];
    ASSERT_NE(old, nullptr);

    start(5, corpus->flac);
    start(5, corpus->lengths[1]);  // 3 s
    EXPECT_TRUE(liveConversionBusy(5));
    EXPECT_EQ(sources[5], old) << "the old sound was taken before the answer";
    bool replacedEarly = false;
    Answer second =
        answer([&] { replacedEarly = replacedEarly || (sources[5] != old && queueDepth(replyQueue) == 0); });
    EXPECT_FALSE(replacedEarly) << "the old sound was replaced before the answer";
    EXPECT_EQ(second.text, "REGS 5 60.000000");
    Answer third = answer();
    EXPECT_EQ(third.text, "REGS 5 3.000000");
    ASSERT_NE(sources[5], nullptr);
    EXPECT_EQ(sources[5]->dataSize, 3 * kBytesPerSecond);
    EXPECT_FALSE(liveConversionBusy(5));
    settle(5);
    // The first long conversion, replaced while it still wrote, was ended and reaped.
    for (int i = 0; i < 2000 && childCount() > 0; i++) {
        liveConversionPoll();
        sleepMs(5);
    }
    EXPECT_EQ(childCount(), 0);
}

// What is sent for a converting slot is kept, the last level and the last switch, each for the registration
// it was sent after, and handed over once that registration is answered.
TEST_F(LiveConversion, LevelsAndSwitchesOfAConvertingSlotAreKeptUntilItsAnswer) {
    EXPECT_FALSE(liveConversionBusy(7));
    start(7, corpus->flac);
    ASSERT_TRUE(liveConversionBusy(7));
    liveConversionKeepLevel(7, 0.5, 0.2);
    liveConversionKeepSwitch(7, 1);
    liveConversionKeepLevel(7, 0.8, 0.6);
    start(7, corpus->lengths[4]);  // 2 s: what follows is for it
    liveConversionKeepSwitch(7, 0);
    // Another slot's answer carries nothing of slot 7's.
    start(8, corpus->lengths[1]);

    std::vector<LiveInstalled> handed;
    for (int n = 0; n < 3; n++) {
        Answer a = answer();
        ASSERT_NE(a.slot, -1) << a.text;
        LiveInstalled next;
        while (liveConversionTakeInstalled(&next))
            handed.push_back(next);
    }
    ASSERT_EQ(handed.size(), 3u);
    LiveInstalled firstOf7{}, secondOf7{}, of8{};
    int seen7 = 0;
    for (const LiveInstalled& h : handed) {
        if (h.slot == 8)
            of8 = h;
        else if (h.slot == 7)
            (seen7++ == 0 ? firstOf7 : secondOf7) = h;
    }
    ASSERT_EQ(seen7, 2);
    EXPECT_TRUE(firstOf7.hasLevel);
    EXPECT_DOUBLE_EQ(firstOf7.amplitude, 0.8);
    EXPECT_DOUBLE_EQ(firstOf7.balance, 0.6);
    EXPECT_TRUE(firstOf7.hasSwitch);
    EXPECT_EQ(firstOf7.value, 1);
    EXPECT_FALSE(secondOf7.hasLevel);
    EXPECT_TRUE(secondOf7.hasSwitch);
    EXPECT_EQ(secondOf7.value, 0);
    EXPECT_EQ(of8.slot, 8);
    EXPECT_FALSE(of8.hasLevel);
    EXPECT_FALSE(of8.hasSwitch);
    EXPECT_FALSE(liveConversionBusy(7));
}

// More registrations than processors: never more converters at once than processors, more than one where
// there are several, and every one answered.
TEST_F(LiveConversion, NoMoreConvertersAtOnceThanProcessors) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    int count = static_cast<int>(processors) + 4;
    for (int i = 0; i < count; i++)
        start(30 + i, corpus->wav);
    int most = childCount();
    int answers = 0;
    long long until = nowMs() + kPatienceMs;
    while (answers < count && nowMs() < until) {
        liveConversionPoll();
        most = std::max(most, childCount());
        if (!replyNow().empty())
            answers++;
        sleepMs(1);
    }
    EXPECT_EQ(answers, count);
    EXPECT_LE(most, processors);
    if (processors >= 2) {
        EXPECT_GE(most, 2) << "the conversions ran one at a time";
    }
}

// What cannot be converted is answered as the exact way answers it, and takes the slot's old sound.
TEST_F(LiveConversion, AFileThatCannotBeConvertedIsAnsweredAsFailed) {
    start(9, corpus->shortWav);
    ASSERT_EQ(answer().text, "REGS 9 1.000000");
    ASSERT_NE(sources[9], nullptr);
    std::string printed = captureStdout([&] {
        start(9, corpus->dir.file("missing.ogg"));
        EXPECT_EQ(answer().text, "REGS 9 1.000000");
    });
    EXPECT_EQ(sources[9], nullptr);
    EXPECT_EQ(registered[9], 1);
    EXPECT_NE(printed.find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << printed;
    printed = captureStdout([&] {
        start(200, corpus->shortWav);
        EXPECT_EQ(replyNow(), "REGS 200 1.000000");
    });
    EXPECT_NE(printed.find("slot 200 outside"), std::string::npos) << printed;
}

// A converter that makes no progress (sox waiting for a writer of a FIFO) is ended at the bound and its
// registration answered as failed with the bound's line; the conversions beside it are answered meanwhile.
TEST_F(LiveConversion, AConverterThatMakesNoProgressIsEndedAtTheBound) {
    std::string fifo = corpus->dir.file("waits.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string printed = captureStdout([&] {
        start(40, fifo);
        start(41, corpus->lengths[1]);
        EXPECT_EQ(answer().text, "REGS 41 3.000000") << "the conversion beside it was held up";
        EXPECT_TRUE(liveConversionBusy(40));
        EXPECT_EQ(answer().text, "REGS 40 1.000000");
    });
    unlink(fifo.c_str());
    EXPECT_EQ(sources[40], nullptr);
    EXPECT_NE(printed.find(SOUND_SAYS_CONVERTER_ENDED), std::string::npos) << printed;
    EXPECT_NE(printed.find("did not grow"), std::string::npos) << printed;
    EXPECT_NE(printed.find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << printed;
    for (int i = 0; i < 2000 && childCount() > 0; i++) {
        liveConversionPoll();
        sleepMs(5);
    }
    EXPECT_EQ(childCount(), 0) << "the ended converter was not reaped";
}

// A rate the MIDI renderer cannot write (pitch 0.4 at 48 kHz asks for 120000 Hz): it writes its own nearest
// rate and sox resamples that; the answer comes during the second step, with the sound's length at the
// pitch, and the slot's source is what sox wrote.
TEST_F(LiveConversion, ATwoStepConversionIsAnsweredDuringItsSecondStep) {
    liveConversionStart(45, corpus->midi.c_str(), 0, 0.4f, 120000);
    Answer a = answer();
    ASSERT_EQ(a.slot, 45) << a.text;
    // The rendering, its release included, at 120000 Hz: longer than the music, as the exact way answers.
    EXPECT_GT(a.seconds, 59.5) << a.text;
    EXPECT_LT(a.seconds, 65.0) << a.text;
    EXPECT_TRUE(a.growing) << "answered only once the second step had ended";
    settle(45);
    ASSERT_NE(sources[45], nullptr);
    EXPECT_EQ(sources[45]->convertedBytes, -1);
    EXPECT_EQ(sourceByteRate(sources[45]), 120000u * 4);
    EXPECT_NEAR(sources[45]->dataSize / (120000.0 * 4), a.seconds, 0.01);
}

}  // namespace
