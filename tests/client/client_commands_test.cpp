// The typed calls through the real server: registration told apart from a failure by the server's own
// message, names the protocol cannot carry, the pitch rules as the server applies them, the output read back.
#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <string>

#include "client_server_run.h"

namespace {

// Drives the client library against a real server and holds what the library reports against what
// the server did: the lines it printed, the header of the file it converted and the folder the
// client keeps for links. The registration and output tests go through client_register; the two
// ClientFacts tests send raw REGS texts, which skip the library's own checks, and therefore wait
// for each reply themselves. filesIn gives -1 for a folder that cannot be opened, which the
// registration test uses to see that the link folder is gone.
int filesIn(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    // The test on the first character drops the "." and ".." that readdir also delivers, and with
    // them any hidden file.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// The rows run in order on one server: the last two name the one.wav that the first row made and
// keep seconds at 0, so their refusal is about the slot or the pitch and not about a missing file.
TEST(ClientRegister, TellsSoundsFromFailuresAndCarriesAnyName) {
    ClientServerRun run;
    ASSERT_TRUE(run.open()) << run.client.error;
    // The file name is 234 bytes, within the 255 that Linux file systems commonly allow for one
    // name; the folder in front makes the path longer still.
    const std::string longName = run.dir.file(std::string(230, 'n') + ".wav");
    struct Case {
        const char* what;
        std::string name;  // made by sox when seconds > 0; written as text when contents is set
        double seconds;
        const char* contents;
        int slot;
        float pitch;
        int result;
        std::string errorPart;  // empty: registers
        double playSeconds;
    } cases[] = {
        {"a file of exactly one second", run.dir.file("one.wav"), 1.0, nullptr, 0, 1.0f, SOUND_OK, "", 1.0},
        {"pitch 2 plays half as long", run.dir.file("two.wav"), 1.0, nullptr, 1, 2.0f, SOUND_OK, "", 0.5},
        {"a name with blanks", run.dir.file("my tone.wav"), 0.5, nullptr, 2, 1.0f, SOUND_OK, "", 0.5},
        {"a name with a control byte", run.dir.file("tab\there.wav"), 0.5, nullptr, 3, 1.0f, SOUND_OK, "",
         0.5},
        {"a name longer than a command holds", longName, 0.5, nullptr, 4, 1.0f, SOUND_OK, "", 0.5},
        {"a file the converter cannot read", run.dir.file("text.wav"), 0, "no sound in here\n", 5, 1.0f,
         SOUND_REFUSED, "could not register " + run.dir.file("text.wav") + ": ", 0},
        {"the same with a blank in its name", run.dir.file("bad text.wav"), 0, "no sound\n", 6, 1.0f,
         SOUND_REFUSED, SOUND_SAYS_OPEN_PROBLEM, 0},
        {"a missing file", run.dir.file("missing.wav"), 0, nullptr, 7, 1.0f, SOUND_INVALID,
         "cannot read " + run.dir.file("missing.wav") + ": No such file or directory", 0},
        {"a slot beyond the table", run.dir.file("one.wav"), 0, nullptr, 128, 1.0f, SOUND_INVALID,
         "slot 128 is outside 0..127", 0},
        {"a pitch the server reads below its floor", run.dir.file("one.wav"), 0, nullptr, 8, 0.01f,
         SOUND_INVALID, "cannot play at pitch 0.01", 0},
    };
    for (const Case& c : cases) {
        if (c.seconds > 0) {
            ASSERT_TRUE(
                soxMake(c.name, soxFormat(22050, 1), {"synth", std::to_string(c.seconds), "sine", "440"}))
                << c.what;
        }
        if (c.contents)
            writeFile(c.name, c.contents);
        // No row expects -1, so a registration that succeeds without filling in the lengths fails
        // the comparisons below.
        SoundClientSound sound = {-1, -1};
        int r = client_register(&run.client, c.slot, c.name.c_str(), 0, c.pitch, 60000, &sound);
        ASSERT_EQ(r, c.result) << c.what << ": " << run.client.error;
        if (c.errorPart.empty()) {
            // The file's own length does not depend on the pitch: the row at pitch 2 expects 1.0
            // here and 0.5 as its playing time.
            EXPECT_NEAR(sound.fileSeconds, c.seconds, 0.01) << c.what;
            EXPECT_NEAR(sound.playSeconds, c.playSeconds, 0.01) << c.what;
        } else {
            std::string error = run.client.error;
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
            // The converter's own words and the server's line both reach the error.
            if (c.contents) {
                EXPECT_NE(error.find("sox FAIL"), std::string::npos) << c.what << ": " << error;
                EXPECT_NE(error.find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << c.what << ": " << error;
            }
        }
        // A link serves only its conversion.
        if (run.client.linkDir[0]) {
            // Looked at after each row, so a refused registration must not leave its link behind
            // either.
            EXPECT_EQ(filesIn(run.client.linkDir), 0) << c.what;
        }
    }
    // Copied because the path is still needed after client_close.
    std::string linkDir = run.client.linkDir;
    // Without a folder made along the way, the -1 expected below would prove nothing.
    EXPECT_FALSE(linkDir.empty());
    client_close(&run.client);
    EXPECT_EQ(filesIn(linkDir), -1) << "the link folder outlived the client";
}

// What the server printed reaches the library whether its log is a file, a device or not asked for, and a
// log file gets all of it.
TEST(ClientOutput, ReachesTheLibraryWhateverTheLog) {
    TempDir dir;
    std::string bad = dir.file("bad.wav");
    writeFile(bad, "not a sound\n");
    std::string logFile = dir.file("server.log");
    const char* logs[] = {logFile.c_str(), "/dev/null", nullptr};
    for (const char* log : logs) {
        // A null log must not be streamed as a C string, so the messages get a name for it.
        const char* what = log ? log : "no log";
        SoundClient client;
        client_init(&client);
        SoundClientStart start{SOUND_SERVER_PATH, nullptr, nullptr, log, 0};
        ASSERT_EQ(client_open(&client, &start, 20000), 0) << what << ": " << client.error;
        EXPECT_EQ(client_register(&client, 0, bad.c_str(), 0, 1.0f, 60000, nullptr), SOUND_REFUSED) << what;
        // Quoting the line in the error must not use it up: the loop below has to find the same
        // line in the output.
        EXPECT_NE(std::string(client.error).find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos)
            << what << ": " << client.error;
        char text[8192];
        std::string taken;
        // Only 64 of the 8192 bytes are offered, so longer output arrives in pieces; each must end
        // in a NUL, as it is appended as a string.
        while (client_take_output(&client, text, 64) > 0)
            taken += text;
        EXPECT_NE(taken.find(SOUND_SAYS_OPEN_PROBLEM), std::string::npos) << what << ": " << taken;
        EXPECT_NE(taken.find(bad), std::string::npos) << what;
        EXPECT_EQ(client_take_output(&client, text, sizeof text), 0) << what << ": taken twice";
        client_close(&client);
        // Comparing addresses is enough: the array holds this very pointer, and logFile does not
        // change in between. The file is read after client_close and must equal the pieces joined,
        // nothing lost or added.
        if (log == logFile.c_str()) {
            EXPECT_EQ(readFile(logFile), taken);
        }
    }
}

// The library's pitch rules against the rate the server really converted at (the header of the converted file
// the server holds, wherever other servers on the machine have meanwhile taken the shared path).
TEST(ClientFacts, PitchRulesAreTheServers) {
    ClientServerRun run;
    ASSERT_TRUE(run.open()) << run.client.error;
    std::string tone = run.dir.file("tone.wav");
    ASSERT_TRUE(soxMake(tone, soxFormat(22050, 1), {"synth", "0.1", "sine", "440"}));
    struct Case {
        float pitch;
        // The expected rate is 22050 divided by the pitch: 2 gives 11025, 0.5 gives 44100, and 100
        // gives 220 from 220.5. Pitches close to 1, here 1.01 and 0.98, keep 22050, as do those
        // not honoured.
        int rate;
        int honoured;
    } cases[] = {
        {1.0f, 22050, 1},    {1.01f, 22050, 1}, {0.98f, 22050, 1}, {2.0f, 11025, 1},
        {0.5f, 44100, 1},    {0.3f, 73500, 1},  {0.01f, 22050, 0}, {0.0100001f, 22050, 0},
        {0.02f, 1102500, 1}, {-1.0f, 22050, 0}, {NAN, 22050, 0},   {100.0f, 220, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_pitch_rate(c.pitch), c.rate) << c.pitch;
        EXPECT_EQ(client_pitch_honoured(c.pitch), c.honoured) << c.pitch;
        char command[128];
        // %f writes six decimals, so 0.0100001 travels as 0.010000 and the server reads the same
        // text as for 0.01; that is why the table expects both to be not honoured.
        snprintf(command, sizeof command, "REGS %s 0 0 %f 0 0", tone.c_str(), static_cast<double>(c.pitch));
        // Sent raw because client_register refuses pitches such as 0.01 before the server sees
        // them.
        ASSERT_EQ(client_send(&run.client, command), 0) << run.client.error;
        char reply[64];
        // The reply is awaited before the converted file is looked for; otherwise the file of the
        // previous case could still be the one held.
        ASSERT_GT(client_receive(&run.client, reply, sizeof reply, 60000), 0) << run.client.error;
        std::string converted = fileHeldBy(run.client.serverPid, "sound0.wav");
        // The rate occupies bytes 24 to 27 of the header, so fewer than 28 bytes would be read
        // past their end.
        ASSERT_GE(converted.size(), 28u) << c.pitch << ": " << reply;
        int rate = 0;
        // Little-endian, so it is built from byte 27 down to 24: 44100 is stored as 68, 172, 0, 0
        // and comes out as 172 * 256 + 68. The cast keeps 172 from turning negative where char is
        // signed.
        for (int i = 3; i >= 0; i--)
            rate = rate * 256 + static_cast<unsigned char>(converted[24 + i]);
        EXPECT_EQ(rate, c.rate) << "the server converted pitch " << c.pitch << " at " << rate;
    }
    EXPECT_EQ(client_pitch_rate(INFINITY), 0);
    EXPECT_EQ(client_pitch_honoured(INFINITY), 0);
    // 22050 / 30000 is below one sample per second, so no usable rate is left.
    EXPECT_EQ(client_pitch_honoured(30000.0f), 0);
    // The tolerance tells the whole rate from the plain quotient: 1 / 0.3f differs from 73500 /
    // 22050 by about 1e-7, because 0.3f is not exactly 0.3.
    EXPECT_NEAR(client_play_seconds(1.0, 0.3f), 73500.0 / 22050.0, 1e-9);
    EXPECT_NEAR(client_play_seconds(1.0, 1.005f), 1.0, 1e-9);
}

// The server's own lines, from real runs: a device it cannot set up, and commands that register nothing.
TEST(ClientFacts, ServerLinesAreToldApart) {
    const char* failures[] = {"open", "SETFRAGMENT", "GETOSPACE", "SETFMT", "STEREO", "SPEED", ""};
    for (const char* failure : failures) {
        ClientServerRun run;
        ASSERT_TRUE(run.open({std::string("DSP_STANDIN_FAIL=") + failure})) << run.client.error;
        char text[4096] = "";
        client_take_output(&run.client, text, sizeof text);
        EXPECT_EQ(client_output_device_failed(text), failure[0] != '\0') << failure << ": " << text;
        if (failure[0])
            continue;
        struct Command {
            const char* text;
            // Waiting for a reply to a command that gets none would end in the 20-second deadline
            // and fail the test.
            bool answered;
            int registration;
        } commands[] = {
            {"REGS /a.wav 300 0 1.0 0 0", true, 1},
            {"REGS x", true, 1},
            {"AMPL x", false, 0},
        };
        for (const Command& c : commands) {
            ASSERT_EQ(client_send(&run.client, c.text), 0) << run.client.error;
            char reply[64];
            if (c.answered) {
                ASSERT_GT(client_receive(&run.client, reply, sizeof reply, 20000), 0) << run.client.error;
            }
            // The line is printed before the command after it is taken.
            ASSERT_EQ(client_send(&run.client, "REGS y"), 0);
            // This reply also shows that the server is through with the command under test, so its
            // lines can be collected completely.
            ASSERT_GT(client_receive(&run.client, reply, sizeof reply, 20000), 0) << run.client.error;
            std::string said;
            while (client_take_output(&run.client, text, sizeof text) > 0)
                said += text;
            // REGS y is itself a failed registration and would make even AMPL x count as one, so
            // the text is cut where its line begins. The last match is taken, since the command
            // under test may print a similar line before it.
            said = said.substr(
                0, said.rfind("SoundServer:malformed REGS command, its numbers cannot be read:\n\t REGS y"));
            EXPECT_EQ(client_output_registration_failed(said.c_str()), c.registration)
                << c.text << ": " << said;
            EXPECT_EQ(client_output_device_failed(said.c_str()), 0) << c.text << ": " << said;
        }
    }
}

}  // namespace
