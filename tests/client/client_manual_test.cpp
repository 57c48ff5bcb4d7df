// The library's manual page: it formats without a warning, names every call the header declares and every
// field a caller fills in or reads, and its example builds as strict C against the library and plays
// through the real server as it says.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "capture_measure.h"
#include "dsp_standin_env.h"
#include "sound_make.h"
#include "test_support.h"
#include "tone_measure.h"

namespace {

const std::string pagePath = std::string(PROJECT_DIR) + "/client/sound_client.3";

TEST(ClientManual, FormatsCleanlyAndNamesEveryCall) {
    ProgramResult page = runProgram("/usr/bin/groff", {"groff", "-man", "-ww", "-z", pagePath});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_EQ(page.output, "");
    std::string header = readFile(std::string(PROJECT_DIR) + "/client/sound_client.h");
    std::string manual = readFile(pagePath);
    std::set<std::string> calls;
    std::regex declaration(R"((?:^|\n)(?:int|void|float|double) (client_[a-z_]+)\()");
    for (std::sregex_iterator i(header.begin(), header.end(), declaration), end; i != end; ++i)
        calls.insert((*i)[1]);
    ASSERT_GT(calls.size(), 40u);
    for (const std::string& call : calls)
        EXPECT_NE(manual.find(" " + call + "("), std::string::npos) << call << " is not in the manual";
}

// A program written from the page alone must know what the structures it passes hold: every field of the
// caller's structures, up to the part the header marks as the library's own.
TEST(ClientManual, NamesEveryFieldTheCallerUses) {
    std::string header = readFile(std::string(PROJECT_DIR) + "/client/sound_client.h");
    std::string manual = readFile(pagePath);
    const char* const structures[] = {
        "SoundClientStart",      "SoundClientSound",    "SoundClientRegistration", "SoundClientLevel",
        "SoundClientGain",       "SoundClientChannels", "SoundClientSoundNode",    "SoundClientListener",
        "SoundClientSceneLevel", "SoundClientPlaying"};
    std::regex field(
        R"(^\s+(?:const |unsigned )?[A-Za-z_]+[* ]+(?:const\* )?([A-Za-z_][A-Za-z_0-9, ]*)(?:\[[^\]]*\])?;)");
    for (const char* name : structures) {
        std::string open = std::string("typedef struct ") + name + " {\n";
        size_t begin = header.find(open), end = header.find(std::string("} ") + name + ";");
        ASSERT_NE(begin, std::string::npos) << name;
        ASSERT_NE(end, std::string::npos) << name;
        std::string body = header.substr(begin + open.size(), end - begin - open.size());
        body = body.substr(0, body.find("The library's own."));
        EXPECT_NE(manual.find(std::string(".B ") + name), std::string::npos)
            << name << " is not in the manual";
        std::istringstream lines(body);
        int fields = 0;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, field))
                continue;
            std::istringstream names(m[1].str());
            for (std::string one; std::getline(names, one, ',');) {
                one.erase(0, one.find_first_not_of(' '));
                fields++;
                EXPECT_NE(manual.find("\\fI" + one + "\\fR"), std::string::npos)
                    << name << "." << one << " is not in the manual";
            }
        }
        EXPECT_GT(fields, 0) << name << ": no field read from the header";
    }
}

TEST(ClientManual, ExampleBuildsAndPlaysAsItSays) {
    std::string manual = readFile(pagePath);
    size_t begin = manual.find(".EX\n"), end = manual.find(".EE\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string source = manual.substr(begin + 4, end - begin - 4);
    // The page's escapes back to C.
    for (size_t at; (at = source.find("\\e")) != std::string::npos;)
        source.replace(at, 2, "\\");
    TempDir dir;
    writeFile(dir.file("pan.c"), source);
    std::string sanitize = TEST_SANITIZED ? " -fsanitize=address,undefined" : "";
    std::string build = "cd '" + dir.path +
                        "' && cc -std=c99 -Wall -Wextra -Werror -pedantic -o pan pan.c -I'" + PROJECT_DIR +
                        "/client' -I'" + PROJECT_DIR + "/protocol' '" + CLIENT_LIBRARY + "' -pthread -lm" +
                        sanitize;
    ProgramResult compiled = runProgram("/bin/sh", {"sh", "-c", build}, {}, 120000);
    ASSERT_EQ(compiled.status, 0) << build << "\n" << compiled.output;

    std::string tone = dir.file("tone.wav"), capture = dir.file("capture.wav");
    ASSERT_TRUE(soxMake(tone, soxFormat(SOUND_PLAY_RATE, 1), {"synth", "2.0", "sine", "800", "gain", "-12"}));
    std::vector<std::string> env = dspStandinEnv(capture, "");
    env.push_back(std::string("PATH=") + SERVER_DIR + ":" + getenv("PATH"));
    ProgramResult played = runProgram(dir.file("pan"), {"pan", tone}, env, 60000);
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("played to its end"), std::string::npos) << played.output;
    // From the right to the left: the left's share of the tone grows over the two seconds.
    Stereo s = loadCapture(capture);
    size_t first = 0, last = 0;
    soundRegion(s, 0.01, &first, &last);
    // At the device's rate in the live way the example plays (22050 Hz in the exact way).
    ASSERT_GT(s.rate, 0);
    ASSERT_GT(last, first + static_cast<size_t>(s.rate)) << "too little was played";
    auto share = [&](size_t from) {
        double l = toneLevel(s.left, from, from + 2048, 800, s.rate);
        double r = toneLevel(s.right, from, from + 2048, 800, s.rate);
        return l / (l + r);
    };
    EXPECT_LT(share(first + 1024), 0.25);
    double middle = share((first + last) / 2 - 1024);
    EXPECT_GT(middle, 0.25);
    EXPECT_LT(middle, 0.75);
    EXPECT_GT(share(last - 4096), 0.75);
}

}  // namespace
