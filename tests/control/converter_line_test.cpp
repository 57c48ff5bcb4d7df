// The converter run of "REGS" built in-process: the pitch-to-rate table, the command lines by the file's
// content as the runner cuts them into argument vectors, and the output path of the slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "control/converter_line.h"
#include "control/regs_command.h"
#include "control/slot_file.h"
#include "test_support.h"

namespace {

// The argument vector the runner gives the program: the line cut at every blank, the path first.
std::vector<std::string> wordsOf(const std::string& line) {
    // A line without any blank comes back as one word, and an empty line as one empty word. Two
    // blanks in a row, or one at the end, also give an empty word, so a stray blank in a built
    // line shows up in the word counts and comparisons below.
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        // At the last word blank is npos, so the count is huge and substr cuts it to what is left
        // of the line.
        words.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos)
            return words;
        start = blank + 1;
    }
}

// converterRate takes the pitch by pointer because it may rewrite it, so both the rate and the
// pitch afterwards are checked. Outside the band the rate is 22050 divided by the pitch, cut to a
// whole number: 22050 / 0.97 = 22731.96 gives 22731. From 0.98 to 1.01 the rate stays 22050 and
// the pitch is kept, while 0.01 and below give 22050 and set the pitch to 1.
TEST(ConverterRate, PitchTable) {
    struct Case {
        const char* text;
        int rate;
        const char* kept;  // the pitch afterwards, printed with "%g"
    } cases[] = {
        {"1.0", 22050, "1"},     {"1.01", 22050, "1.01"},     {"0.98", 22050, "0.98"},
        {"2.0", 11025, "2"},     {"0.5", 44100, "0.5"},       {"0.3", 73500, "0.3"},
        {"0.01", 22050, "1"},    {"-1", 22050, "1"},          {"-inf", 22050, "1"},
        {"nan", 22050, "nan"},   {"inf", 0, "inf"},           {"0.97", 22731, "0.97"},
        {"1.02", 21617, "1.02"}, {"0.011", 2004545, "0.011"}, {"0", 22050, "1"},
        {"1e30", 0, "1e+30"},
    };
    for (const auto& c : cases) {
        float pitch;
        // The "%f" conversion also reads "nan", "inf" and "-inf". The check has to stop the test,
        // since pitch would otherwise be used unset.
        ASSERT_EQ(sscanf(c.text, "%f", &pitch), 1) << c.text;
        EXPECT_EQ(converterRate(&pitch), c.rate) << c.text;
        char kept[32];
        // Comparing printed text lets the nan row be checked, as nan is unequal even to itself,
        // and "%g" rounds to six digits, so the float nearest 0.3 prints as "0.3".
        snprintf(kept, sizeof kept, "%g", pitch);
        EXPECT_STREQ(kept, c.kept) << c.text;
    }
}

// The live way converts at the rate the device took, with the same band, floor and float quotient.
TEST(ConverterRate, AtTheRateTheDeviceTook) {
    // The 0.3 rows depend on the quotient being a float. The float nearest 0.3 is slightly above
    // it, so 48000 divided by it is about 159999.994; rounded to float that is 160000, but cut
    // from a double it would be 159999.
    struct Case {
        int playRate;
        const char* text;
        int rate;
    } cases[] = {
        {48000, "1.0", 48000},   {48000, "1.01", 48000}, {48000, "0.98", 48000}, {48000, "nan", 48000},
        {48000, "0.001", 48000}, {48000, "-2", 48000},   {48000, "2.0", 24000},  {48000, "0.5", 96000},
        {48000, "0.3", 160000},  {48000, "1.02", 47058}, {48000, "inf", 0},      {44100, "1.0", 44100},
        {44100, "2.0", 22050},   {44100, "0.3", 147000}, {44100, "1.02", 43235}, {32000, "0.99", 32000},
    };
    for (const auto& c : cases) {
        float pitch;
        ASSERT_EQ(sscanf(c.text, "%f", &pitch), 1) << c.text;
        EXPECT_EQ(converterRateAt(&pitch, c.playRate), c.rate) << c.text << " at " << c.playRate;
    }
    // The exact way's rate is the same rule at 22050.
    for (const char* text : {"1.0", "0.3", "2.0", "0.011", "nan", "-1"}) {
        float a, b;
        sscanf(text, "%f", &a);
        // The copy is taken before either call, because converterRate may change a: "-1" leaves it
        // at 1, and the second function must see the pitch as read.
        b = a;
        EXPECT_EQ(converterRate(&a), converterRateAt(&b, 22050)) << text;
    }
}

// Follows one message through every step: the name reader returns where the numbers start, the
// number reader works from there, the pitch 2.0 becomes 22050 / 2 = 11025, and slot 3 picks the
// output path. The number reader returns 5 for the five numbers in the text, though it hands out
// only three.
TEST(ConverterLine, ArgumentVectorOfTheExample) {
    const std::string text = "REGS /a/b.ogg 3 1 2.0 0 0";
    char name[kRegsNameLimit + 1];
    int end = regsReadName(text.data(), static_cast<int>(text.size()), name);
    int slot, loop;
    float pitch;
    ASSERT_EQ(regsReadNumbers(text.c_str() + end, &slot, &loop, &pitch), 5);
    int rate = converterRate(&pitch);
    char path[kConverterPathSize];
    ASSERT_TRUE(converterOutputPath(path, sizeof path, slot));
    EXPECT_STREQ(path, "/tmp/sound3.wav");
    char line[kConverterLineSize];
    ASSERT_TRUE(converterBuildLine(line, sizeof line, name, rate, path));
    EXPECT_EQ(wordsOf(line), (std::vector<std::string>{"/usr/bin/sox", "/a/b.ogg", "-r", "11025", "-c2", "-b",
                                                       "16", "/tmp/sound3.wav"}));
}

TEST(ConverterLine, NamesAlwaysReachTheConverterAsPlainFiles) {
    struct Case {
        const char* name;
        const char* argument;
    } cases[] = {
        {"/abs/x.wav", "/abs/x.wav"},
        {"x.wav", "./x.wav"},
        {"sub/x.wav", "./sub/x.wav"},
        {"../x.wav", "./../x.wav"},
        {"|touch${IFS}/tmp/m", "./|touch${IFS}/tmp/m"},
        {"-d", "./-d"},
        {"-n", "./-n"},
        {"http://example.invalid/x.ogg", "./http://example.invalid/x.ogg"},
        {"$(touch${IFS}m);`id`", "./$(touch${IFS}m);`id`"},
        {"", "./"},
    };
    for (const auto& c : cases) {
        char line[kConverterLineSize];
        ASSERT_TRUE(converterBuildLine(line, sizeof line, c.name, 22050, "/tmp/sound0.wav")) << c.name;
        std::vector<std::string> words = wordsOf(line);
        // Eight words also show that shell characters such as "${IFS}" split nothing, and that the
        // indexes 1 and 7 below exist.
        ASSERT_EQ(words.size(), 8u) << line;
        EXPECT_EQ(words[1], c.argument);
        EXPECT_EQ(words[7], "/tmp/sound0.wav");
    }
}

// The names sox reads as playlists, by the extension of the last path element as written, in any case.
TEST(ConverterLine, PlaylistNamesAreToldByTheirExtension) {
    // The extension is expected without its dot and in the case it was written. A dot is required,
    // so "m3u" alone is no playlist while ".m3u" is, and a dot in a directory name does not count.
    const struct {
        const char* name;
        const char* extension;  // nullptr: no playlist
    } cases[] = {
        {"sound.m3u", "m3u"},
        {"/w/sound.M3U", "M3U"},
        {"list.pls", "pls"},
        {"./a.b.PlS", "PlS"},
        {".m3u", "m3u"},
        {"sound.m3u8", nullptr},
        {"sound.m3u.wav", nullptr},
        {"dir.m3u/sound.wav", nullptr},
        {"m3u", nullptr},
        {"sound.", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = converterPlaylistExtension(c.name);
        if (c.extension)
            EXPECT_STREQ(got, c.extension) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name;
    }
}

// INT_MIN prints as "-2147483648", the longest text an int can have at 11 characters, so it stands
// in for both the slot and the rate.
TEST(ConverterLine, WorstCaseFitsAndTooSmallIsRefused) {
    std::string name(kRegsNameLimit, 'n');
    char path[kConverterPathSize];
    ASSERT_TRUE(converterOutputPath(path, sizeof path, INT_MIN));
    char line[kConverterLineSize];
    ASSERT_TRUE(converterBuildLine(line, sizeof line, name.c_str(), INT_MIN, path));
    // Everything but the name takes 66 characters: the fixed words, seven blanks, "./", 11 for the
    // rate and 25 for the path. The other 287 are the name.
    EXPECT_EQ(strlen(line), 353u);
    EXPECT_EQ(wordsOf(line)[1], "./" + name);
    // The longest output path, in this user's own directory.
    std::string own(kSlotFilePathSize - 1, 'o');
    ASSERT_TRUE(converterBuildLine(line, sizeof line, name.c_str(), INT_MIN, own.c_str()));
    EXPECT_EQ(wordsOf(line)[7], own);

    char small[40];
    EXPECT_FALSE(converterBuildLine(small, sizeof small, name.c_str(), 22050, "/tmp/sound1.wav"));
    // A refused line must still end inside its buffer, or strlen would run past it.
    EXPECT_LT(strlen(small), sizeof small);
    // "/tmp/sound127.wav" needs 17 characters and a terminator, more than the 12 given.
    char tooShort[12];
    EXPECT_FALSE(converterOutputPath(tooShort, sizeof tooShort, 127));
}

using Words = std::vector<std::string>;

TEST(ConverterLine, ByContent) {
    // The second path holds the result between two programs: when the first cannot write the
    // wanted rate, it writes there and sox reads it back to make the final output.
    const std::string out = "/tmp/sound7.wav", first = "/tmp/sound7-first.wav";
    auto soxLine = [&](const std::string& name, const std::string& rate, const std::string& output) {
        return Words{"/usr/bin/sox", name, "-r", rate, "-c2", "-b", "16", output};
    };
    auto render = [&](const std::string& name, const std::string& rate, const std::string& output) {
        // The words stand in the order the program gets them, and the live expectation below
        // relies on the first four being the program, "-niq", "-g" and "0.3".
        return Words{"/usr/bin/fluidsynth",
                     "-niq",
                     "-g",
                     "0.3",
                     "-F",
                     output,
                     "-r",
                     rate,
                     "/usr/share/sounds/sf2/TimGM6mb.sf2",
                     name};
    };
    auto decode = [&](const std::string& name, const std::string& rate, const std::string& output) {
        return Words{"/usr/bin/opusdec", "--quiet", "--force-stereo", "--rate", rate, name, output};
    };
    struct Case {
        SoundContent content;
        const char* name;
        int rate;
        std::vector<Words> lines;
    } cases[] = {
        // What sox reads by itself keeps its line, byte for byte.
        {kContentOther, "/a/b.ogg", 11025, {soxLine("/a/b.ogg", "11025", out)}},
        {kContentOther, "x.mid", 22050, {soxLine("./x.mid", "22050", out)}},
        {kContentMpeg, "/a/b.mp3", 22050, {soxLine("/a/b.mp3", "22050", out)}},
        {kContentMpeg, "b.MP3", 44100, {soxLine("./b.MP3", "44100", out)}},
        {kContentMpeg, "/a/b.Mp2", 0, {soxLine("/a/b.Mp2", "0", out)}},
        // MPEG audio whose name sox would take for another format, or for none.
        {kContentMpeg,
         "/a/b.wav",
         22050,
         {{"/usr/bin/sox", "-t", "mp3", "/a/b.wav", "-r", "22050", "-c2", "-b", "16", out}}},
        {kContentMpeg,
         "song",
         11025,
         {{"/usr/bin/sox", "-t", "mp3", "./song", "-r", "11025", "-c2", "-b", "16", out}}},
        {kContentMpeg,
         "/a.mp3/song",
         22050,
         {{"/usr/bin/sox", "-t", "mp3", "/a.mp3/song", "-r", "22050", "-c2", "-b", "16", out}}},
        {kContentMpeg,
         "b.mp3.part",
         22050,
         {{"/usr/bin/sox", "-t", "mp3", "./b.mp3.part", "-r", "22050", "-c2", "-b", "16", out}}},
        {kContentWavUnsized,
         "rec.wav",
         73500,
         {{"/usr/bin/sox", "--ignore-length", "./rec.wav", "-r", "73500", "-c2", "-b", "16", out}}},
        // The renderer writes 8000 to 96000 Hz itself; beyond, sox resamples its file.
        {kContentMidi, "/m/t.mid", 22050, {render("/m/t.mid", "22050", out)}},
        {kContentMidi, "-t.mid", 8000, {render("./-t.mid", "8000", out)}},
        {kContentMidi, "/m/t.mid", 96000, {render("/m/t.mid", "96000", out)}},
        {kContentMidi, "/m/t.mid", 96001, {render("/m/t.mid", "96000", first), soxLine(first, "96001", out)}},
        {kContentMidi, "/m/t.mid", 7999, {render("/m/t.mid", "8000", first), soxLine(first, "7999", out)}},
        {kContentMidi, "/m/t.mid", 0, {render("/m/t.mid", "8000", first), soxLine(first, "0", out)}},
        // The decoder writes 8000 to 192000 Hz itself.
        {kContentOpus, "/o/a.opus", 22050, {decode("/o/a.opus", "22050", out)}},
        {kContentOpus, "a", 192000, {decode("./a", "192000", out)}},
        {kContentOpus,
         "/o/a.opus",
         2205000,
         {decode("/o/a.opus", "192000", first), soxLine(first, "2205000", out)}},
        {kContentOpus, "/o/a.opus", 5512, {decode("/o/a.opus", "8000", first), soxLine(first, "5512", out)}},
    };
    // The live way renders MIDI with the same program at the same gain, its options joined to their letters,
    // loading samples as the music selects them; every other line is the exact way's.
    auto live = [&](const Words& exact) {
        if (exact[0] != "/usr/bin/fluidsynth")
            return exact;
        // The exact line already has ten words, the runner's limit, so one more option would not
        // fit. Joining the first options to "-niqg0.3" saves two words, and the live line comes to
        // nine. Copying resumes at index 4, the "-F".
        Words words = {exact[0], "-niqg0.3", "-osynth.dynamic-sample-loading=1"};
        words.insert(words.end(), exact.begin() + 4, exact.end());
        return words;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(soundContentName(c.content)) + " " + c.name + " at " +
                     std::to_string(c.rate));
        ConverterLines lines, liveLines;
        int count = converterBuildLines(&lines, c.content, c.name, c.rate, out.c_str(), first.c_str());
        // Stops on a wrong count, since the loop below indexes both the built and the expected
        // lines by it.
        ASSERT_EQ(count, static_cast<int>(c.lines.size()));
        // The first program's rate differs from the wanted one exactly when a second line is
        // needed: MIDI at 96001 starts at 96000 and takes two lines, at 96000 only one.
        EXPECT_EQ(converterFirstRate(c.content, c.rate) != c.rate, count == 2);
        ASSERT_EQ(converterBuildLiveLines(&liveLines, c.content, c.name, c.rate, out.c_str(), first.c_str()),
                  count);
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(wordsOf(lines.line[i]), c.lines[i]);
            EXPECT_EQ(wordsOf(liveLines.line[i]), live(c.lines[i]));
            // Only the first MIDI line may differ between the two ways; the sox line after it must
            // match to the byte.
            if (c.content != kContentMidi || i > 0) {
                EXPECT_STREQ(liveLines.line[i], lines.line[i]);
            }
            // The runner runs a program with at most nine arguments.
            EXPECT_LE(wordsOf(lines.line[i]).size(), 10u);
            EXPECT_LE(wordsOf(liveLines.line[i]).size(), 10u);
        }
        if (c.content == kContentOther) {
            char line[kConverterLineSize];
            ASSERT_TRUE(converterBuildLine(line, sizeof line, c.name, c.rate, out.c_str()));
            EXPECT_STREQ(lines.line[0], line);
        }
    }
}

TEST(ConverterLine, LongestLinesOfEveryContentFit) {
    std::string name(kRegsNameLimit, 'n');
    std::string own(kSlotFilePathSize - 1, 'o');
    std::string between(kSlotFilePathSize - 1, 'b');
    for (SoundContent content :
         {kContentOther, kContentMidi, kContentOpus, kContentMpeg, kContentWavUnsized}) {
        // The rate decides the number of steps as well as the length: for MIDI, 0 needs a second
        // line through the middle file, while 22050 is written directly.
        for (int rate : {INT_MIN, 0, 22050}) {
            for (bool live : {false, true}) {
                SCOPED_TRACE(std::string(soundContentName(content)) + " at " + std::to_string(rate) +
                             (live ? ", live" : ", exact"));
                ConverterLines lines;
                int count = (live ? converterBuildLiveLines : converterBuildLines)(
                    &lines, content, name.c_str(), rate, own.c_str(), between.c_str());
                ASSERT_GE(count, 1);
                // The given name belongs in the first line and the final output in the last. With
                // a single line both are the same one.
                Words firstWords = wordsOf(lines.line[0]), lastWords = wordsOf(lines.line[count - 1]);
                EXPECT_NE(std::find(firstWords.begin(), firstWords.end(), "./" + name), firstWords.end());
                EXPECT_NE(std::find(lastWords.begin(), lastWords.end(), own), lastWords.end());
            }
        }
    }
    ConverterLines small;
    // A name too long for the line gives the count 0 in both ways, not a shortened command.
    EXPECT_EQ(converterBuildLines(&small, kContentMidi, std::string(600, 'n').c_str(), 22050, own.c_str(),
                                  between.c_str()),
              0);
    EXPECT_EQ(converterBuildLiveLines(&small, kContentMidi, std::string(600, 'n').c_str(), 22050, own.c_str(),
                                      between.c_str()),
              0);
}

}  // namespace
