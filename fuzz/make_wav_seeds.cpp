// Writes the seed files of the WAV header target into a directory: accepted layouts and each kind of refused
// header, built with the tests' WAV writer so that no binary file is kept in the tree.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "wav_writer.h"

// Builds every seed in memory from one set of samples, then writes them in list order into the
// directory given. The first failed write ends the run with 1 and leaves the earlier seeds in
// place; a wrong argument count gives 2.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    WavFormat pcm;
    WavFormat floating = pcm;
    // Only the tag differs from pcm; the sample bytes stay the same.
    floating.formatTag = 3;
    std::string data = wavSampleBytes({1000, -1000, 32767, -32768, 0, 1, -1, 2});
    std::string fmt = wavChunk("fmt ", wavFmtBody(pcm));

    std::string riff508(512, '\0');
    // The tag fills bytes 508 to 511, the last four of a 512-byte header, so nothing follows it.
    wavPlace(riff508, 508, "RIFF");
    // 4 + 504 puts "WAVE" at 508 too.
    std::string wave508 = "RIFF" + std::string(504, '\0') + "WAVE";
    // The declared size is 15 below INT_MAX, so adding a small offset to it can overflow an int.
    std::string hugeFmt = wavChunk(
        "RIFF", "WAVE" + wavChunkSized("fmt ", 0x7ffffff0, wavFmtBody(pcm)) + wavChunk("data", data));
    // Read as a signed 32-bit value, 0xffffff00 is -256.
    std::string negativeFmt = wavChunk(
        "RIFF", "WAVE" + wavChunkSized("fmt ", 0xffffff00, wavFmtBody(pcm)) + wavChunk("data", data));

    std::vector<std::pair<std::string, std::string>> seeds = {
        {"canonical.wav", wavCanonical(pcm, data)},
        {"list_chunk.wav",
         wavChunk("RIFF", "WAVE" + fmt + wavChunk("LIST", std::string(26, 'i')) + wavChunk("data", data))},
        {"fmt18.wav",
         wavChunk("RIFF", "WAVE" + wavChunk("fmt ", wavFmtBody(pcm) + wavLe16(0)) + wavChunk("data", data))},
        {"float.wav", wavCanonical(floating, data)},
        {"size_ffffffff.wav", wavCanonicalSized(pcm, 0xffffffff, data)},
        {"size_zero.wav", wavCanonicalSized(pcm, 0, "")},
        {"cut_header.wav", wavCanonical(pcm, data).substr(0, 40)},
        {"riff_at_508.wav", riff508},
        {"wave_at_508.wav", wave508},
        {"fmt_size_huge.wav", hugeFmt},
        {"fmt_size_negative.wav", negativeFmt},
    };
    for (const auto& seed : seeds) {
        if (!wavWriteFile(dir + "/" + seed.first, seed.second)) {
            fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), seed.first.c_str());
            return 1;
        }
    }
    return 0;
}
