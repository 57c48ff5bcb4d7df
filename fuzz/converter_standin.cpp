// A fast stand-in for the command runner in the command fuzz target: no process is started. The line must be
// one of the converter lines the server promises (sox's, or the MIDI renderer's or Opus decoder's for files
// of those formats); the output file it names gets one of several WAV images, picked by
// the last byte of the sound's name, so the fuzzer reaches good files, refused headers and missing output.
#include "converter_standin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runner/command_runner.h"
#include "wav_writer.h"

void (*runnerWhileWaiting)(pid_t child) = nullptr;
// Every stand-in run starts: the lines are checked and their output written here.
RunnerStart runnerLastStart = kRunnerStarted;
int runnerLastStartError = 0;

// The command target drives the exact way, whose conversions all go through zuvelonSystem; a conversion in
// the background is refused as a start without a child would be.
pid_t runnerStart(const char* command) {
    (void)command;
    runnerLastStart = kRunnerNoChild;
    runnerLastStartError = EAGAIN;
    errno = EAGAIN;
    return -1;
}

int converterRuns;
char converterLine[2000];

static void standinCheck(bool holds, const char* what, const char* command) {
    if (!holds) {
        fprintf(stderr, "converter stand-in: %s: \"%s\"\n", what, command);
        abort();
    }
}

static std::vector<int16_t> standinSamples(int frames) {
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; i++) {
        samples.push_back(static_cast<int16_t>((i * 977) % 65536 - 32768));
        samples.push_back(static_cast<int16_t>(32767 - (i * 541) % 65536));
    }
    return samples;
}

static const int kStandinImages = 8;

static std::string standinImage(int kind) {
    WavFormat stereo16;
    switch (kind) {
        case 0:  // one short sound, less than a block
            return wav16Stereo(standinSamples(250));
        case 1: {  // more than a block, with a LIST chunk before the data
            std::string image = wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(stereo16)) +
                                                     wavChunk("LIST", std::string(26, 'x')) +
                                                     wavChunk("data", wavSampleBytes(standinSamples(3000))));
            return image;
        }
        case 2: {  // 8-bit samples: read but not mixed
            WavFormat u8 = stereo16;
            u8.bitsPerSample = 8;
            return wavCanonical(u8, std::string(3000, '\x80'));
        }
        case 3:  // cut inside the header
            return wav16Stereo(standinSamples(100)).substr(0, 30);
        case 4:  // the converter failed and wrote nothing
            return std::string();
        case 5:  // data size larger than the file holds
            return wavCanonicalSized(stereo16, 100000, wavSampleBytes(standinSamples(100)));
        case 6: {  // byte rate 0: an infinite duration
            std::string image = wav16Stereo(standinSamples(100));
            image.replace(28, 4, wavLe32(0));
            return image;
        }
        default:  // odd data size
            return wavCanonical(stereo16, wavSampleBytes(standinSamples(300)) + "z");
    }
}

extern "C" int zuvelonSystem(const char* command) {
    converterRuns++;
    size_t length = strlen(command);
    standinCheck(length < sizeof converterLine, "line too long for the runner", command);
    memcpy(converterLine, command, length + 1);

    // The words as the runner splits them, at every blank, kept as places in the line.
    const int kMostWords = 11;
    const char* word[kMostWords];
    size_t wordLength[kMostWords];
    int words = 0;
    for (const char* at = command;;) {
        const char* blank = strchr(at, ' ');
        if (words < kMostWords) {
            word[words] = at;
            wordLength[words] = static_cast<size_t>((blank ? blank : command + length) - at);
        }
        words++;
        if (!blank)
            break;
        at = blank + 1;
    }
    auto wordIs = [&](int i, const char* text) {
        return wordLength[i] == strlen(text) && memcmp(word[i], text, wordLength[i]) == 0;
    };
    standinCheck(words <= 10, "more words than the runner accepts", command);
    // Where each program writes: sox its last word (after the options the server gives it), the Opus decoder
    // its last, the MIDI renderer the word after "-F".
    int output = -1;
    if (words >= 8 && wordIs(0, "/usr/bin/sox") && wordIs(words - 6, "-r") && wordIs(words - 4, "-c2") &&
        wordIs(words - 3, "-b") && wordIs(words - 2, "16"))
        output = words - 1;
    else if (words == 7 && wordIs(0, "/usr/bin/opusdec") && wordIs(4, "--rate"))
        output = 6;
    else if (words == 10 && wordIs(0, "/usr/bin/fluidsynth") && wordIs(4, "-F"))
        output = 5;
    standinCheck(output > 0, "not a converter line", command);
    char out[64] = "";
    if (wordLength[output] < sizeof out)
        memcpy(out, word[output], wordLength[output]);
    int slot = -1;
    char tail[16] = "";
    char expected[sizeof out];
    // The slot's file, or the first step's file of a conversion in two.
    bool named = wordLength[output] < sizeof out && sscanf(out, "/tmp/sound%d%15s", &slot, tail) == 2 &&
                 (strcmp(tail, ".wav") == 0 || strcmp(tail, "-first.wav") == 0) && slot >= 0 && slot <= 127;
    if (named)
        snprintf(expected, sizeof expected, "/tmp/sound%d%s", slot, tail);
    standinCheck(named && strcmp(out, expected) == 0,
                 "output path outside /tmp/sound0.wav .. /tmp/sound127.wav", command);
    // One path lookup: the checks of the file the server prepared go through the descriptor that fills it.
    int fd = open(out, O_WRONLY | O_NONBLOCK);
    struct stat st;
    standinCheck(fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0,
                 "output file not freshly created before the run", command);

    unsigned char pick = wordLength[1] == 0 ? 0 : static_cast<unsigned char>(word[1][wordLength[1] - 1]);
    // Built once each: the images never change, and building them anew took a sixth of the target's time.
    static std::string images[kStandinImages];
    static bool built[kStandinImages];
    int kind = pick % kStandinImages;
    if (!built[kind]) {
        images[kind] = standinImage(kind);
        built[kind] = true;
    }
    const std::string& image = images[kind];
    // Straight through the descriptor: a stream would allocate and fill a buffer of its own each time.
    bool complete =
        image.empty() || write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    standinCheck(close(fd) == 0 && complete, "cannot write the output file", command);
    return 0;
}
