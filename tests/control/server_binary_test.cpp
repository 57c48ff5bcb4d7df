// The built program's own interface: the libraries it needs and the symbols it exports.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test_support.h"

namespace {

// What a shell command prints on its standard output.
std::string commandOutput(const std::string& command) {
    ProgramRun run{"/bin/sh", {"sh", "-c", command}, {}};
    run.separateStderr = true;
    return runProgram(run).output;
}

TEST(ServerBinary, NeedsTheCLibraryOnly) {
    if (TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizer runtimes are extra libraries by design";
    std::string dyn = commandOutput(std::string("readelf -d '") + SOUND_SERVER_PATH + "'");
    std::set<std::string> needed;
    size_t at = 0;
    while ((at = dyn.find("(NEEDED)", at)) != std::string::npos) {
        size_t open = dyn.find('[', at), close = dyn.find(']', open);
        needed.insert(dyn.substr(open + 1, close - open - 1));
        at = close;
    }
    EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"}) << dyn;
}

TEST(ServerBinary, ExportsMsg) {
    std::string symbols = commandOutput(std::string("nm -D --defined-only '") + SOUND_SERVER_PATH + "'");
    EXPECT_NE(symbols.find(" B msg\n"), std::string::npos) << symbols;
}

}  // namespace
