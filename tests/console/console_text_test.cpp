// The console's message as a user reads it on a private Xvfb, with Xt pointed at the build tree's
// app-defaults file as a user points it at an installed one: characters in a UTF-8 locale, long lines
// wrapped, unreadable bytes shown, the C locale as before; and the fitting of the message buffer to the
// locale in-process.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include "console_window.h"
#include "console_x.h"
#include "test_support.h"

namespace {

// The text area's pixels after one run, and how the run went.
struct Shown {
    std::string failure;  // empty when the window came, was captured and was dismissed with status 0
    int width = 0, height = 0;
    std::string rgb;  // width * height pixels, 3 bytes each
};

Shown failed(const std::string& why) {
    Shown shown;
    shown.failure = why;
    return shown;
}

// The columns in which a run's text area differs from the same area showing no text: the ink of the message.
struct Ink {
    int first = -1, last = -1;
    bool any() const {
        return first >= 0;
    }
};

Ink inkOf(const Shown& shown, const Shown& blank) {
    Ink ink;
    if (shown.width != blank.width || shown.height != blank.height)
        return ink;
    for (int x = 0; x < shown.width; x++)
        for (int y = 0; y < shown.height; y++) {
            size_t at = (static_cast<size_t>(y) * shown.width + x) * 3;
            if (shown.rgb.compare(at, 3, blank.rgb, at, 3) != 0) {
                if (ink.first < 0)
                    ink.first = x;
                ink.last = x;
                break;
            }
        }
    return ink;
}

// In the sanitizer build, leaks are traced through the X libraries (built without frame pointers) so that the
// suppressions can name the widget set's function that leaks.
std::string sanitizerOptions() {
    const char* inherited = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") + ":fast_unwind_on_malloc=0";
}

// How the program finds its resources in a run.
enum class Defaults { Found, NotFound };

class ConsoleTextTest : public ::testing::Test {
   protected:
    XvfbServer server;
    TempDir work;
    std::vector<std::string> launcher;  // a program that starts the console window, when one is given
    int windowTimeoutMs = 15000;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error;
    }

    // Runs the program on the message in the locale, captures its text area and dismisses it. The caret is
    // switched off, as a user may do, so that only the message leaves ink.
    Shown show(const std::string& message, const std::string& locale, Defaults defaults = Defaults::Found,
               const std::vector<std::string>& options = {}) {
        Shown shown;
        // Xt searches the path for the class's file under the type "app-defaults"; the empty directory
        // stands for a machine where the file is not installed where Xt looks.
        std::string path = defaults == Defaults::Found ? CONSOLE_RESOURCE_PATH : work.path + "/%T/%N";
        EnvChanges env{"DISPLAY=" + server.display,
                       "LC_ALL=" + locale,
                       "XFILESEARCHPATH=" + path,
                       "HOME=" + work.path,
                       "XAPPLRESDIR",
                       "XUSERFILESEARCHPATH",
                       "XENVIRONMENT",
                       "LSAN_OPTIONS=print_suppressions=0:suppressions=" CONSOLE_LEAK_SUPPRESSIONS,
                       sanitizerOptions()};
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(), {CONSOLE_WINDOW_PATH, message, "-xrm", "*messageText.displayCaret: false"});
        argv.insert(argv.end(), options.begin(), options.end());
        runTool({"xdotool", "mousemove", "799", "599"}, {"DISPLAY=" + server.display});
        BackgroundProgram program;
        if (!program.start({argv[0], argv, env}))
            return failed("the program could not be started");
        std::string window = waitForConsoleWindow(server.display, program, windowTimeoutMs);
        if (window.empty())
            return failed("no window: " + program.output());
        ConsoleLayout layout = readLayout(server.display, window);
        Image image = screenshot(server.display, work.path);
        if (!layout.found || !image.valid())
            return failed("no layout or no screenshot");
        shown.width = layout.text.width;
        shown.height = layout.text.height;
        shown.rgb = image.crop(layout.text);
        runTool({"xdotool", "mousemove", std::to_string(layout.button.x + layout.button.width / 2),
                 std::to_string(layout.button.y + layout.button.height / 2), "click", "1"},
                {"DISPLAY=" + server.display});
        if (!program.wait(15000))
            return failed("still running after the click on Dismiss");
        if (!WIFEXITED(program.status) || WEXITSTATUS(program.status) != 0)
            return failed("ended with wait status " + std::to_string(program.status) + ": " +
                          program.output());
        // Warnings of the toolkit (a text it refuses, a font set it cannot complete) are faults here too.
        if (!program.output().empty())
            shown.failure = "said: " + program.output();
        return shown;
    }

    // Resources as a user loads them from ~/.Xresources: into the server's resource property.
    void loadUserResources(const std::string& text) {
        writeFile(work.file("Xresources"), text + "\n");
        ProgramResult r =
            runTool({"xrdb", "-nocpp", "-merge", work.file("Xresources")}, {"DISPLAY=" + server.display});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

struct CellsCase {
    const char* locale;
    bool asCharacters;  // 7 cells; else one glyph at least for each of the 11 bytes
};

TEST_F(ConsoleTextTest, Utf8MessageIsDrawnAsItsCharactersInAUtf8Locale) {
    const std::string message =
        "Gr\xc3\xb6\xc3\x9f"
        "e \xe2\x82\xac";  // 7 characters in 11 bytes
    // The width of a cell of the fixed-width font, from the ink of 10 and of 20 bars.
    Shown blank = show("", "C.UTF-8");
    Shown bars10 = show(std::string(10, '|'), "C.UTF-8");
    Shown bars20 = show(std::string(20, '|'), "C.UTF-8");
    for (const Shown* s : {&blank, &bars10, &bars20})
        ASSERT_EQ(s->failure, "");
    Ink ink10 = inkOf(bars10, blank), ink20 = inkOf(bars20, blank);
    ASSERT_TRUE(ink10.any() && ink20.any());
    double cell = (ink20.last - ink10.last) / 10.0;
    ASSERT_GE(cell, 4.0);
    EXPECT_EQ(ink10.last - ink10.first, std::lround(9 * cell)) << "not a fixed-width font";

    const CellsCase cases[] = {{"C.UTF-8", true}, {"C", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        Shown shown = show(message, c.locale);
        ASSERT_EQ(shown.failure, "");
        Ink ink = inkOf(shown, blank);
        ASSERT_TRUE(ink.any()) << "an empty text area";
        int cells = static_cast<int>(std::ceil((ink.last - ink.first + 1) / cell));
        if (c.asCharacters)
            EXPECT_EQ(cells, 7);
        else
            EXPECT_GE(cells, 11);
    }
}

// 300 characters ending in the given word.
std::string longLine(bool words, const std::string& last) {
    std::string line = words ? "Cannot load" : "https://example.org/worlds";
    for (int i = 0; line.size() < 300 - last.size() - 1; i++)
        line += words ? " word" + std::to_string(i % 10) : "/dir" + std::to_string(i % 10);
    line.resize(300 - last.size() - 1, words ? 'x' : 'y');
    return line + (words ? " " : "/") + last;
}

TEST_F(ConsoleTextTest, LongLineWrapsSoThatItsEndIsInTheWindow) {
    // The end of the line is in the window exactly when the last word changes what the window shows. A user's
    // own -xrm turning wrapping off shows the fault the wrapping mends: the end runs past the right edge.
    for (bool words : {true, false}) {
        SCOPED_TRACE(words ? "words" : "one long path");
        ASSERT_EQ(longLine(words, "END").size(), 300u);
        Shown end = show(longLine(words, "END"), "C.UTF-8");
        Shown other = show(longLine(words, "XYZ"), "C.UTF-8");
        ASSERT_EQ(end.failure, "");
        ASSERT_EQ(other.failure, "");
        EXPECT_TRUE(end.rgb != other.rgb) << "the last word is not in the window";
        const std::vector<std::string> noWrap{"-xrm", "*messageText.wrap: never"};
        Shown endCut = show(longLine(words, "END"), "C.UTF-8", Defaults::Found, noWrap);
        Shown otherCut = show(longLine(words, "XYZ"), "C.UTF-8", Defaults::Found, noWrap);
        ASSERT_EQ(endCut.failure, "");
        ASSERT_EQ(otherCut.failure, "");
        EXPECT_TRUE(endCut.rgb == otherCut.rgb)
            << "without wrapping the end of the line was expected past the edge";
    }
}

struct BytesCase {
    const char* what;
    std::string message;
    std::string spelled;  // the same text with U+FFFD written out for each byte that is no UTF-8
};

const std::string kReplacement = "\xef\xbf\xbd";

TEST_F(ConsoleTextTest, BytesThatAreNoUtf8AreShownAsReplacementCharacters) {
    const std::string& r = kReplacement;
    const BytesCase cases[] = {
        {"a Latin-1 name", "Caf\xe9 cr\xe8me.wrl", "Caf" + r + " cr" + r + "me.wrl"},
        {"a sequence cut at the end", "10 \xe2\x82", "10 " + r + r},
        {"stray bytes first",
         "\x80\xff\xfe"
         "abc",
         r + r + r + "abc"},
        {"a surrogate and an overlong form", "a\xed\xa0\x80z \xc0\xaf", "a" + r + r + r + "z " + r + r},
        {"one such byte alone", "\xe9", r},
    };
    Shown blank = show("", "C.UTF-8");
    ASSERT_EQ(blank.failure, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shown shown = show(c.message, "C.UTF-8");
        Shown spelled = show(c.spelled, "C.UTF-8");
        ASSERT_EQ(shown.failure, "");
        ASSERT_EQ(spelled.failure, "");
        EXPECT_TRUE(inkOf(shown, blank).any()) << "an empty text area";
        EXPECT_TRUE(shown.rgb == spelled.rgb) << "not the valid parts with a replacement for each byte";
    }
}

struct BeforeCase {
    const char* what;
    const char* locale;
    Defaults defaults;
    const char* userResource;  // loaded with xrdb first, when given
};

TEST_F(ConsoleTextTest, WhereTheTextAreaDrawsBytesItShowsThemAsBefore) {
    // Each byte drawn with the font, those from 128 up included, as the C locale showed it without the
    // app-defaults file; nothing is replaced where the text area does not take multibyte text.
    const std::string message =
        "Gr\xc3\xb6\xc3\x9f"
        "e \xe2\x82\xac caf\xe9 \xff\x01\x7f\ttab";
    Shown blank = show("", "C", Defaults::NotFound);
    Shown before = show(message, "C", Defaults::NotFound);
    ASSERT_EQ(blank.failure, "");
    ASSERT_EQ(before.failure, "");
    ASSERT_TRUE(inkOf(before, blank).any());
    const BeforeCase cases[] = {
        {"C locale with the app-defaults file", "C", Defaults::Found, nullptr},
        {"UTF-8 locale without it", "C.UTF-8", Defaults::NotFound, nullptr},
        // Last: the resources stay on the server.
        {"UTF-8 locale, the user's resources turn it off", "C.UTF-8", Defaults::Found,
         "VEridivud*messageText.international: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.userResource)
            loadUserResources(c.userResource);
        Shown now = show(message, c.locale, c.defaults);
        ASSERT_EQ(now.failure, "");
        EXPECT_TRUE(now.rgb == before.rgb) << "the bytes are shown otherwise than before";
    }
}

TEST_F(ConsoleTextTest, MultibyteTextRunsCleanUnderValgrind) {
    if (TEST_SANITIZED)
        GTEST_SKIP() << "valgrind cannot run a program built with the sanitizers";
    const std::string message = "Caf\xe9 cr\xc3\xa8me \xe2\x82\xac \xe2\x82";
    Shown plain = show(message, "C.UTF-8");
    ASSERT_EQ(plain.failure, "");
    std::string log = work.file("valgrind.log");
    // Memory errors and lost blocks, but those of the widget set, turn the exit status into 9.
    launcher = {"valgrind",           "--quiet",
                "--leak-check=full",  "--errors-for-leak-kinds=definite,indirect",
                "--error-exitcode=9", "--suppressions=" CONSOLE_VALGRIND_SUPPRESSIONS,
                "--log-file=" + log};
    windowTimeoutMs = 60000;
    Shown checked = show(message, "C.UTF-8");
    ASSERT_EQ(checked.failure, "") << readFile(log);
    EXPECT_TRUE(checked.rgb == plain.rgb) << "shown otherwise under valgrind";
}

// The message buffer made readable in a UTF-8 locale, in-process.
class ConsoleFitMessageTest : public ::testing::Test {
   protected:
    std::string saved;
    void SetUp() override {
        saved = setlocale(LC_ALL, nullptr);
        ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    }
    void TearDown() override {
        setlocale(LC_ALL, saved.c_str());
    }
    static std::string fitted(const std::string& message) {
        memset(messageBuffer, 0, sizeof messageBuffer);
        std::string name = "console_window", text = message;
        char* argv[] = {&name[0], &text[0], nullptr};
        consoleTakeMessage(2, argv);
        consoleReplaceUnreadableBytes();
        return messageBuffer[kMessageBufferSize - 1] == '\0' ? messageBuffer : "<no final NUL>";
    }
};

std::string repeated(const std::string& piece, size_t times) {
    std::string s;
    for (size_t i = 0; i < times; i++)
        s += piece;
    return s;
}

TEST_F(ConsoleFitMessageTest, EveryTakenByteIsKeptOrReplaced) {
    const std::string& r = kReplacement;
    const BytesCase cases[] = {
        {"valid UTF-8 as it is",
         "Gr\xc3\xb6\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x8e\xb5 \x01\x7f\n",
         "Gr\xc3\xb6\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x8e\xb5 \x01\x7f\n"},
        {"mixed",
         "a\xe9"
         "b\xe2\x82\xac"
         "c\xe2\x82",
         "a" + r +
             "b\xe2\x82\xac"
             "c" +
             r + r},
        {"1999 bytes, each replaced", std::string(1999, '\xe9'), repeated(r, 1999)},
        {"2000 bytes: the first 1999 taken", std::string(2000, '\xff'), repeated(r, 1999)},
        {"a character cut by the 1999-byte limit", std::string(1998, 'a') + "\xc3\xb6",
         std::string(1998, 'a') + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fitted(c.message), c.spelled);
    }
}

}  // namespace
