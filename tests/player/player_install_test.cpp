// cmake --install into a fresh prefix: the programs, man pages, library, header and pkg-config file land
// there, and the installed player finds the installed server and stand-in by itself.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "player_run.h"
#include "test_support.h"

namespace {

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

bool present(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

TEST(PlayerInstall, InstalledTreeIsCompleteAndWorksWhereverItLies) {
    TempDir prefix;
    ProgramResult install =
        runProgram(CMAKE_COMMAND, {"cmake", "--install", BUILD_DIR, "--prefix", prefix.path}, {}, 120000);
    ASSERT_EQ(install.status, 0) << install.output;

    const std::string p = prefix.path + "/";
    for (const char* program : {"sound_server", "sound_play", "sound_client", "console_window"})
        EXPECT_TRUE(executable(p + "bin/" + program)) << program;
    for (const char* page : {"sound_server.1", "sound_play.1", "console_window.1"}) {
        std::string path = p + MAN_DIR + "/man1/" + page;
        ASSERT_TRUE(present(path)) << path;
        // The page formats without a warning.
        ProgramResult groff = runProgram("/usr/bin/groff", {"groff", "-man", "-ww", "-z", path});
        EXPECT_EQ(groff.status, 0) << page << groff.output;
        EXPECT_EQ(groff.output, "") << page;
    }
    EXPECT_TRUE(present(p + "include/sound_client.h"));
    EXPECT_TRUE(present(p + LIB_DIR + "/libsound_client.a"));
    EXPECT_TRUE(present(p + LIB_DIR + "/pkgconfig/sound_client.pc"));
    EXPECT_TRUE(present(p + LIB_DIR + "/zuvelon_sound/libdsp_standin.so"));

    // The installed player, in a prefix other than the configured one, plays through the installed server on
    // the installed stand-in.
    TempDir dir;
    std::string tone = dir.file("tone.wav");
    ASSERT_TRUE(soxMake(tone, {"-r", "22050", "-c", "1", "-b", "16"},
                        {"synth", "0.5", "sine", "1000", "gain", "-12"}));
    std::string capture = dir.file("out.wav");
    ProgramResult played = runProgram(p + "bin/sound_play", {"sound_play", "-c", capture, tone}, playerEnv());
    ASSERT_EQ(played.status, 0) << played.output;
    Stereo s = loadCapture(capture);
    size_t first, last;
    soundRegion(s, 0.01, &first, &last);
    ASSERT_LE(first, last) << played.output;
    ASSERT_GT(s.rate, 0);
    EXPECT_NEAR((last - first + 1) / static_cast<double>(s.rate), 0.5, 0.01);

    // A program built with what pkg-config says links against the installed library and talks to the server.
    std::string source = dir.file("client.cpp");
    writeFile(source,
              "#include <sound_client.h>\n"
              "#include <stdio.h>\n"
              "int main(int, char** argv) {\n"
              "    SoundClient c; client_init(&c);\n"
              "    if (client_create_queues(&c, 0) < 0) return 1;\n"
              "    SoundClientStart s = {argv[1], nullptr, nullptr, nullptr};\n"
              "    if (client_start_server(&c, &s) < 0 || client_wait_ready(&c, 10000) < 0) {\n"
              "        client_close(&c); return 2; }\n"
              "    int status = client_quit(&c, 10000);\n"
              "    client_close(&c);\n"
              "    puts(status == 0 ? \"quit ok\" : \"quit failed\");\n"
              "    return status == 0 ? 0 : 3;\n"
              "}\n");
    std::string binary = dir.file("client");
    std::string sanitize = TEST_SANITIZED ? " -fsanitize=address,undefined" : "";
    std::string build = "c++ -std=c++17" + sanitize + " -o '" + binary + "' '" + source +
                        "' $(pkg-config --cflags --libs sound_client)";
    ProgramResult compiled =
        runProgram("/bin/sh", {"sh", "-c", build}, {"PKG_CONFIG_PATH=" + p + LIB_DIR + "/pkgconfig"}, 120000);
    ASSERT_EQ(compiled.status, 0) << build << "\n" << compiled.output;
    ProgramResult talked = runProgram(binary, {binary, p + "bin/sound_server"});
    EXPECT_EQ(talked.status, 0) << talked.output;
    // The server shares the program's output; the program's own line comes last.
    ASSERT_GE(talked.output.size(), 8u);
    EXPECT_EQ(talked.output.substr(talked.output.size() - 8), "quit ok\n") << talked.output;
}

}  // namespace
