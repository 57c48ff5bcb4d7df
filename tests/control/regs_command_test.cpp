// The text of a "REGS" command read in-process: the name rules and the numbers behind the name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/regs_command.h"

namespace {

// One command text with the name and the stopping index that regsReadName must give for it.
struct NameCase {
    const char* what;
    std::string text;
    std::string name;
    // Index of the first byte not taken into the name, counted from the start of the text: a name
    // of 8 bytes from index 5 ends at 13.
    int end;
};

TEST(RegsName, Rules) {
    const NameCase cases[] = {
        {"well-formed", "REGS /a/b.ogg 3 1 2.0 0 0", "/a/b.ogg", 13},
        {"index 4 skipped whatever it is", "REGSx/a/b.ogg 3 1 2.0 0 0", "/a/b.ogg", 13},
        {"two blanks give an empty name", "REGS  3 1 1.0 0 0", "", 5},
        {"name up to the end loses its last character", "REGS /a/b.ogg", "/a/b.og", 12},
        {"UTF-8 bytes belong to the name", "REGS /k/kl\xc3\xa4nge-\xe2\x99\xaa.wav 1 0 1 0 0",
         "/k/kl\xc3\xa4nge-\xe2\x99\xaa.wav", 23},
        {"byte 0xFF kept", "REGS /x\xff 1 0 1 0 0", "/x\xff", 8},
        {"0x7F and 0x21 taken", "REGS !\x7f! 1", "!\x7f!", 8},
        {"tab ends the name", "REGS /a\tb 1 0 1 0 0", "/a", 7},
        {"byte 0x01 ends the name", "REGS /a\x01z 1", "/a", 7},
        {"text shorter than index 5", "REGS", "", 4},
        {"text of five bytes", "REGS ", "", 5},
        {"shell characters are ordinary", "REGS |touch${IFS}x;$(y)`z` 1", "|touch${IFS}x;$(y)`z`", 26},
    };
    for (const auto& c : cases) {
        char name[kRegsNameLimit + 1];
        // Filled with a non-zero byte so that a missing terminator shows up as trailing Q's, above
        // all where the name is empty.
        memset(name, 'Q', sizeof name);
        int end = regsReadName(c.text.data(), static_cast<int>(c.text.size()), name);
        EXPECT_EQ(std::string(name), c.name) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

TEST(RegsName, StopsAt287Characters) {
    for (int length : {286, 287, 288, 400}) {
        std::string text = "REGS " + std::string(length, 'a') + " 1 0 1 0 0";
        char name[kRegsNameLimit + 1];
        int end = regsReadName(text.data(), static_cast<int>(text.size()), name);
        // From 288 on the cut falls inside the run of a's: the end is 292, which is still an 'a'
        // and not the blank.
        int expected = length < 287 ? length : 287;
        EXPECT_EQ(strlen(name), static_cast<size_t>(expected)) << length;
        EXPECT_EQ(end, 5 + expected) << length;
    }
}

TEST(RegsName, ReadsNoByteBeyondTheLength) {
    // 256 text bytes with no NUL, followed in memory by bytes that must not be taken.
    std::vector<char> area(300, 'b');
    memcpy(area.data(), "REGS ", 5);
    char name[kRegsNameLimit + 1];
    // The last byte within the length is never taken, so indices 5 to 254 give 250 characters. A
    // read past 256 would find more b's and lengthen the name.
    int end = regsReadName(area.data(), 256, name);
    EXPECT_EQ(strlen(name), 250u);
    EXPECT_EQ(end, 255);
}

TEST(RegsNumbers, FromWhereTheNameEnded) {
    struct Case {
        const char* from;
        // Numbers read before the first one missing or unreadable, up to five; the last two are
        // counted but not handed back.
        int count;
        int slot, loop;
        float pitch;
    } cases[] = {
        {" 3 1 2.0 0 0", 5, 3, 1, 2.0f}, {"  7 0 0.5 1 1", 5, 7, 0, 0.5f}, {" -4 9 1 0", 4, -4, 9, 1.0f},
        {" 12", 1, 12, 0, 0.0f},         {" x 1 1 1 1", 0, 0, 0, 0.0f},    {"", 0, 0, 0, 0.0f},
    };
    for (const auto& c : cases) {
        // Zeros here match the zeros expected for values the text does not supply.
        int slot = 0, loop = 0;
        float pitch = 0.0f;
        EXPECT_EQ(regsReadNumbers(c.from, &slot, &loop, &pitch), c.count) << c.from;
        EXPECT_EQ(slot, c.slot) << c.from;
        EXPECT_EQ(loop, c.loop) << c.from;
        // Exact comparison holds because 2.0, 0.5 and 1.0 have exact float forms.
        EXPECT_EQ(pitch, c.pitch) << c.from;
    }
}

}  // namespace
