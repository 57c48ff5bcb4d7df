// The converter run of "REGS" built in-process: the pitch-to-rate table, the command line as the runner cuts
// it into an argument vector, and the output path of the slot.
#include <gtest/gtest.h>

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
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        words.push_back(line.substr(start, blank - start));
        if (blank == std::string::npos)
            return words;
        start = blank + 1;
    }
}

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
        ASSERT_EQ(sscanf(c.text, "%f", &pitch), 1) << c.text;
        EXPECT_EQ(converterRate(&pitch), c.rate) << c.text;
        char kept[32];
        snprintf(kept, sizeof kept, "%g", pitch);
        EXPECT_STREQ(kept, c.kept) << c.text;
    }
}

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
        ASSERT_EQ(words.size(), 8u) << line;
        EXPECT_EQ(words[1], c.argument);
        EXPECT_EQ(words[7], "/tmp/sound0.wav");
    }
}

TEST(ConverterLine, WorstCaseFitsAndTooSmallIsRefused) {
    std::string name(kRegsNameLimit, 'n');
    char path[kConverterPathSize];
    ASSERT_TRUE(converterOutputPath(path, sizeof path, INT_MIN));
    char line[kConverterLineSize];
    ASSERT_TRUE(converterBuildLine(line, sizeof line, name.c_str(), INT_MIN, path));
    EXPECT_EQ(strlen(line), 353u);
    EXPECT_EQ(wordsOf(line)[1], "./" + name);
    // The longest output path, in this user's own directory.
    std::string own(kSlotFilePathSize - 1, 'o');
    ASSERT_TRUE(converterBuildLine(line, sizeof line, name.c_str(), INT_MIN, own.c_str()));
    EXPECT_EQ(wordsOf(line)[7], own);

    char small[40];
    EXPECT_FALSE(converterBuildLine(small, sizeof small, name.c_str(), 22050, "/tmp/sound1.wav"));
    EXPECT_LT(strlen(small), sizeof small);
    char tooShort[12];
    EXPECT_FALSE(converterOutputPath(tooShort, sizeof tooShort, 127));
}

}  // namespace
