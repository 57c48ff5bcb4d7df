// Where the library says the sound goes, right after client_open: the device on the stand-in, nowhere when
// the device cannot be opened or set up (with the server's own lines), and nothing to tell without a server.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "client_server_run.h"

namespace {

// The server's question where it could not open the device, or the library's reason in its place where
// this machine has no device file at all.
std::string noOpenDetail() {
    if (access("/dev/dsp", F_OK) == 0)
        return "Zuvelon::SoundEngine::open /dev/dsp problem (is something else using it?)";
    return "Zuvelon::SoundEngine::open /dev/dsp problem: there is no /dev/dsp on this machine";
}

TEST(ClientWhere, TheDeviceOrNowhereWithTheServersReason) {
    struct Case {
        const char* what;
        std::vector<std::string> standin;
        int where;
        std::string detail;
    };
    const Case cases[] = {
        {"the device plays", {}, SOUND_OUTPUT_DEVICE, "/dev/dsp"},
        {"the device cannot be opened", {"DSP_STANDIN_FAIL=open"}, SOUND_OUTPUT_NOWHERE, noOpenDetail()},
        // Every later step is tried on the device given up, and says so.
        {"the device refuses the sample format",
         {"DSP_STANDIN_FAIL=SETFMT"},
         SOUND_OUTPUT_NOWHERE,
         "unable to set DSP bit size to 16\nunable to set mono/stereo mode to 2\n"
         "unable to set DSP sampling rate to 22050"},
    };
    for (const Case& c : cases) {
        ClientServerRun run;
        ASSERT_TRUE(run.open(c.standin)) << c.what << ": " << run.client.error;
        char detail[1024];
        EXPECT_EQ(client_sound_output(&run.client, detail, sizeof detail), c.where) << c.what;
        EXPECT_EQ(std::string(detail), c.detail) << c.what;

        // The server's later lines (a file it could not read) are about other things; what was read for the
        // caller stays the caller's to take.
        std::string broken = run.dir.file("broken.wav");
        writeFile(broken, "not a sound\n");
        EXPECT_EQ(client_register(&run.client, 0, broken.c_str(), 0, 1.0f, 30000, nullptr), SOUND_REFUSED)
            << c.what;
        EXPECT_EQ(client_sound_output(&run.client, detail, sizeof detail), c.where) << c.what;
        EXPECT_EQ(std::string(detail), c.detail) << c.what;
        // A detail too small is cut, never overrun; none at all is fine.
        char small[9];
        EXPECT_EQ(client_sound_output(&run.client, small, sizeof small), c.where) << c.what;
        EXPECT_EQ(std::string(small), c.detail.substr(0, 8)) << c.what;
        EXPECT_EQ(client_sound_output(&run.client, nullptr, 0), c.where) << c.what;
    }
}

TEST(ClientWhere, NothingToTellBeforeAServerStarts) {
    SoundClient client;
    client_init(&client);
    char detail[64] = "old";
    EXPECT_EQ(client_sound_output(&client, detail, sizeof detail), -1);
    EXPECT_EQ(std::string(detail), "");
    EXPECT_NE(std::string(client.error).find("no server was started"), std::string::npos) << client.error;
}

}  // namespace
