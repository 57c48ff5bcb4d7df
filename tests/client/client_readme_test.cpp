// The README's client example, taken from the README's own text: built against an installed tree with
// pkg-config as C++ and as C (the header with a C compiler's strictest warnings), then run as shipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "client_server_run.h"
#include "dsp_standin_env.h"
#include "tone_measure.h"

namespace {

// The first fenced block after the line "after", and the block that follows it.
bool readmeBlocks(const std::string& text, const std::string& after, std::string* first,
                  std::string* second) {
    size_t at = text.find(after);
    std::string* blocks[] = {first, second};
    for (std::string* block : blocks) {
        size_t open = at == std::string::npos ? at : text.find("\n```", at);
        size_t begin = open == std::string::npos ? open : text.find('\n', open + 1);
        size_t end = begin == std::string::npos ? begin : text.find("\n```", begin);
        if (end == std::string::npos)
            return false;
        *block = text.substr(begin + 1, end - begin);
        at = end + 4;
    }
    return true;
}

// The line of block that begins with start.
std::string lineStarting(const std::string& block, const std::string& start) {
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0)
            return line;
    return "";
}

TEST(ClientReadme, ExampleBuildsAsCAndCxxAndPlaysAsShipped) {
    std::string source, commands;
    ASSERT_TRUE(readmeBlocks(readFile(README_PATH), "## How a browser starts and drives the server", &source,
                             &commands));
    std::string cxxBuild = lineStarting(commands, "c++ ");
    std::string cBuild = lineStarting(commands, "cc ");
    std::string run = lineStarting(commands, "./my_browser ");
    ASSERT_NE(cxxBuild.find("pkg-config --cflags --libs sound_client"), std::string::npos) << commands;
    ASSERT_NE(cBuild.find("pkg-config --cflags --libs sound_client"), std::string::npos) << commands;
    ASSERT_FALSE(run.empty()) << commands;

    TempDir prefix;
    ProgramResult install =
        runProgram(CMAKE_COMMAND, {"cmake", "--install", BUILD_DIR, "--prefix", prefix.path}, {}, 120000);
    ASSERT_EQ(install.status, 0) << install.output;
    ProgramResult page = runProgram("/usr/bin/groff", {"groff", "-man", "-ww", "-z",
                                                       prefix.path + "/" + MAN_DIR + "/man1/sound_client.1"});
    EXPECT_EQ(page.status, 0) << page.output;
    EXPECT_EQ(page.output, "");
    ProgramResult manual =
        runProgram("/usr/bin/groff",
                   {"groff", "-man", "-ww", "-z", prefix.path + "/" + MAN_DIR + "/man3/sound_client.3"});
    EXPECT_EQ(manual.status, 0) << "the library's manual is installed: " << manual.output;
    EXPECT_EQ(manual.output, "");

    TempDir dir;
    writeFile(dir.file("my_browser.cpp"), source);
    writeFile(dir.file("my_browser.c"), source);
    std::string sanitize = TEST_SANITIZED ? " -fsanitize=address,undefined" : "";
    std::vector<std::string> buildEnv = {"PKG_CONFIG_PATH=" + prefix.path + "/" + LIB_DIR + "/pkgconfig"};
    struct Build {
        std::string line;
        std::string strict;
    } builds[] = {
        {cxxBuild, " -Wall -Wextra -Werror"},
        {cBuild, " -Wall -Wextra -Werror -pedantic"},
    };
    std::string tone = dir.file("door.wav");
    ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "0.5", "sine", "1000", "gain", "-12"}));
    for (const Build& build : builds) {
        std::string line = "cd '" + dir.path + "' && " + build.line + build.strict + sanitize;
        ProgramResult compiled = runProgram("/bin/sh", {"sh", "-c", line}, buildEnv, 120000);
        ASSERT_EQ(compiled.status, 0) << line << "\n" << compiled.output;

        // Run as the README says, with the installed programs on PATH and the device stand-in.
        std::string capture = dir.file("capture.wav");
        std::vector<std::string> env = dspStandinEnv(capture, "");
        env.push_back("PATH=" + prefix.path + "/bin:" + getenv("PATH"));
        std::string shipped = "cd '" + dir.path + "' && " + run;
        ProgramResult played = runProgram("/bin/sh", {"sh", "-c", shipped}, env, 60000);
        ASSERT_EQ(played.status, 0) << build.line << "\n" << played.output;
        EXPECT_NE(played.output.find("played door.wav (0.50 s)"), std::string::npos) << played.output;
        Stereo s = loadCapture(capture);
        const std::vector<double>&left = s.left, &right = s.right;
        size_t first = left.size(), last = 0;
        for (size_t i = 0; i < left.size(); i++)
            if (std::fabs(left[i]) > 1000 / 32768.0 && std::fabs(right[i]) > 1000 / 32768.0) {
                first = std::min(first, i);
                last = i;
            }
        // The whole half second of the tone, on both sides at the file's own level (-12 dB of full scale).
        ASSERT_LT(first, last) << build.line << ": nothing was played";
        // At the device's rate in the live way the example plays (22050 Hz in the exact way).
        ASSERT_GT(s.rate, 0);
        EXPECT_NEAR((last - first + 1) / static_cast<double>(s.rate), 0.5, 0.01) << build.line;
        EXPECT_NEAR(toneLevel(left, first, last, 1000, s.rate), 0.251, 0.025) << build.line;
        EXPECT_NEAR(toneLevel(right, first, last, 1000, s.rate), 0.251, 0.025) << build.line;

        // Where no device opens, the example says so and how to get one, instead of reporting a sound played.
        env.push_back("DSP_STANDIN_FAIL=open");
        ProgramResult silent = runProgram("/bin/sh", {"sh", "-c", shipped}, env, 60000);
        EXPECT_EQ(silent.status, 1 << 8) << build.line << "\n" << silent.output;
        EXPECT_NE(silent.output.find("no sound output, nothing would be heard; the server said:\n"
                                     "Zuvelon::SoundEngine::open /dev/dsp problem"),
                  std::string::npos)
            << silent.output;
        EXPECT_NE(silent.output.find("OSS emulation installed"), std::string::npos) << silent.output;
        EXPECT_EQ(silent.output.find("played door.wav"), std::string::npos) << silent.output;
    }
}

// An installed tree moved elsewhere as a whole: the example, built from the moved tree's pkg-config file,
// plays through that tree's server when the variable the README gives names it; without it, the failure
// says what would.
TEST(ClientReadme, ExampleFindsTheServerOfAMovedTree) {
    std::string source, commands;
    ASSERT_TRUE(readmeBlocks(readFile(README_PATH), "## How a browser starts and drives the server", &source,
                             &commands));
    std::string cxxBuild = lineStarting(commands, "c++ ");
    std::string named = lineStarting(commands, "ZUVELON_SOUND_SERVER=");
    std::string unnamed = lineStarting(commands, "./my_browser ");
    ASSERT_FALSE(named.empty()) << commands;

    TempDir root;
    std::string installed = root.file("installed"), moved = root.file("moved");
    ProgramResult install =
        runProgram(CMAKE_COMMAND, {"cmake", "--install", BUILD_DIR, "--prefix", installed}, {}, 120000);
    ASSERT_EQ(install.status, 0) << install.output;
    ASSERT_EQ(rename(installed.c_str(), moved.c_str()), 0);

    std::string pkgConfigPath = "PKG_CONFIG_PATH=" + moved + "/" + LIB_DIR + "/pkgconfig";
    writeFile(root.file("my_browser.cpp"), source);
    std::string sanitize = TEST_SANITIZED ? " -fsanitize=address,undefined" : "";
    std::string line = "cd '" + root.path + "' && " + cxxBuild + sanitize;
    ProgramResult compiled = runProgram("/bin/sh", {"sh", "-c", line}, {pkgConfigPath}, 120000);
    ASSERT_EQ(compiled.status, 0) << line << "\n" << compiled.output;
    ASSERT_TRUE(
        soxMake(root.file("door.wav"), soxFormat(22050, 1), {"synth", "0.5", "sine", "1000", "gain", "-12"}));

    std::string capture = root.file("capture.wav");
    std::vector<std::string> env = dspStandinEnv(capture, "");
    env.push_back(pkgConfigPath);
    ProgramResult played =
        runProgram("/bin/sh", {"sh", "-c", "cd '" + root.path + "' && " + named}, env, 60000);
    ASSERT_EQ(played.status, 0) << named << "\n" << played.output;
    EXPECT_NE(played.output.find("played door.wav (0.50 s)"), std::string::npos) << played.output;
    Stereo s = loadCapture(capture);
    size_t first = s.left.size(), last = 0;
    for (size_t i = 0; i < s.left.size(); i++)
        if (std::fabs(s.left[i]) > 0.03) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, last) << "nothing was played";
    ASSERT_GT(s.rate, 0);
    EXPECT_NEAR((last - first + 1) / static_cast<double>(s.rate), 0.5, 0.01);

    // A variable that names no program is an error of its own, not a reason to look elsewhere.
    std::vector<std::string> wrong = env;
    wrong.push_back("ZUVELON_SOUND_SERVER=" + root.file("none"));
    ProgramResult misnamed =
        runProgram("/bin/sh", {"sh", "-c", "cd '" + root.path + "' && " + unnamed}, wrong, 60000);
    EXPECT_EQ(misnamed.status, 1 << 8) << misnamed.output;
    EXPECT_NE(misnamed.output.find("ZUVELON_SOUND_SERVER=" + root.file("none") +
                                   " is not a program that can be run"),
              std::string::npos)
        << misnamed.output;

    // No other server is to be found here (none installed where the build was configured to go, none on
    // PATH): the run without the variable names it.
    ProgramResult onPath = runProgram("/bin/sh", {"sh", "-c", "command -v sound_server"});
    if (access(CLIENT_INSTALLED_SERVER, F_OK) == 0 || onPath.status == 0)
        return;
    ProgramResult lost =
        runProgram("/bin/sh", {"sh", "-c", "cd '" + root.path + "' && " + unnamed}, env, 60000);
    EXPECT_EQ(lost.status, 1 << 8) << lost.output;
    EXPECT_NE(lost.output.find("nor on PATH (ZUVELON_SOUND_SERVER can name it)"), std::string::npos)
        << lost.output;
}

}  // namespace
