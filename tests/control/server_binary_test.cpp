// The built program's own interface: the libraries it needs and the symbols it exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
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
