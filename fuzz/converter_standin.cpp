// A fast stand-in for the command runner in the command fuzz target: no process is started. The line must be
// the converter line the server promises; the output file it names gets one of several WAV images, picked by
// the last byte of the sound's name, so the fuzzer reaches good files, refused headers and missing output.
#include "converter_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "wav_writer.h"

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

    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = std::string(command).find(' ', start);
        words.push_back(std::string(command + start, (blank == std::string::npos ? length : blank) - start));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    standinCheck(words.size() <= 10, "more words than the runner accepts", command);
    standinCheck(words.size() == 8 && words[0] == "/usr/bin/sox" && words[2] == "-r" && words[4] == "-c2" &&
                     words[5] == "-b" && words[6] == "16",
                 "not a converter line", command);
    const std::string& name = words[1];
    const std::string& out = words[7];
    int slot = -1;
    char tail[8] = "";
    standinCheck(sscanf(out.c_str(), "/tmp/sound%d%7s", &slot, tail) == 2 && strcmp(tail, ".wav") == 0 &&
                     slot >= 0 && slot <= 127 && out == "/tmp/sound" + std::to_string(slot) + ".wav",
                 "output path outside /tmp/sound0.wav .. /tmp/sound127.wav", command);
    struct stat st;
    standinCheck(stat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0,
                 "output file not freshly created before the run", command);

    unsigned char pick = name.empty() ? 0 : static_cast<unsigned char>(name.back());
    // Built once each: the images never change, and building them anew took a sixth of the target's time.
    static std::string images[kStandinImages];
    static bool built[kStandinImages];
    int kind = pick % kStandinImages;
    if (!built[kind]) {
        images[kind] = standinImage(kind);
        built[kind] = true;
    }
    const std::string& image = images[kind];
    if (!image.empty())
        standinCheck(wavWriteFile(out, image), "cannot write the output file", command);
    return 0;
}
