// The console window program seen from outside on a private Xvfb: window properties, the Dismiss button,
// X resources under the class "VEridivud" and the -display option given first.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "console_x.h"
#include "test_support.h"

namespace {

class ConsoleWindowTest : public ::testing::Test {
   protected:
    XvfbServer server;
    TempDir work;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error;
    }

    EnvChanges env() const {
        return {"DISPLAY=" + server.display};
    }

    // Starts the program with these arguments after its name and waits for its window; "" when none came.
    std::string startConsole(BackgroundProgram& program, const std::vector<std::string>& args,
                             const EnvChanges& environment) {
        // The pointer is parked away from where the window appears, so no widget starts out highlighted.
        movePointer(799, 599);
        std::vector<std::string> argv{CONSOLE_WINDOW_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!program.start({argv[0], argv, environment}))
            return "";
        return waitForConsoleWindow(server.display, program);
    }

    std::string property(const std::string& window, const std::string& name) {
        ProgramResult r = runTool({"xprop", "-display", server.display, "-id", window, name}, {});
        std::string out = r.output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // The motion and the button events reach the server in order through one connection.
    void movePointer(int x, int y, bool click = false) {
        std::vector<std::string> argv{"xdotool", "mousemove", std::to_string(x), std::to_string(y)};
        if (click)
            argv.insert(argv.end(), {"click", "1"});
        ProgramResult r = runTool(argv, {"DISPLAY=" + server.display});
        EXPECT_EQ(r.status, 0) << r.err;
    }

    void clickAt(int x, int y) {
        movePointer(x, y, true);
    }

    void dismiss(BackgroundProgram& program, const ConsoleLayout& layout) {
        clickAt(layout.button.x + layout.button.width / 2, layout.button.y + layout.button.height / 2);
        ASSERT_TRUE(program.wait(15000)) << "still running after the click on Dismiss";
        // In the sanitizer build this is also where a leak at exit would be reported.
        EXPECT_EQ(program.status, 0) << program.output();
    }
};

struct PropertyCase {
    const char* what;
    std::vector<std::string> args;
    const char* wmClass;
};

TEST_F(ConsoleWindowTest, TitleIconNameAndClassComeFromTheProgramAndTheToolkit) {
    // Title and icon name are set in code, so neither resources nor -title change them; the instance name
    // is the program's name unless -name gives another.
    const PropertyCase cases[] = {
        {"plain", {"Hello"}, R"("console_window", "VEridivud")"},
        {"resources",
         {"Hello", "-xrm", "*title: Other", "-xrm", "*iconName: Other"},
         R"("console_window", "VEridivud")"},
        {"options", {"Hello", "-title", "Other", "-name", "myconsole"}, R"("myconsole", "VEridivud")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackgroundProgram program;
        std::string window = startConsole(program, c.args, env());
        ASSERT_NE(window, "") << program.output();
        EXPECT_EQ(property(window, "WM_NAME"), R"(WM_NAME(STRING) = "Zuvelon X3D/VRML Console:")");
        EXPECT_EQ(property(window, "WM_ICON_NAME"), R"(WM_ICON_NAME(STRING) = "Zuvelon Console:")");
        EXPECT_EQ(property(window, "WM_CLASS"), std::string("WM_CLASS(STRING) = ") + c.wmClass);
        ConsoleLayout layout = readLayout(server.display, window);
        ASSERT_TRUE(layout.found);
        dismiss(program, layout);
    }
}

TEST_F(ConsoleWindowTest, ClickOnDismissEndsWithStatusZero) {
    BackgroundProgram program;
    std::string window = startConsole(program, {"Press Dismiss\nto close"}, env());
    ASSERT_NE(window, "") << program.output();
    ConsoleLayout layout = readLayout(server.display, window);
    ASSERT_TRUE(layout.found);
    // A click into the text area is no way out: once the insertion point has moved to it (so the program
    // has handled the click), the program still runs.
    std::string before = screenshot(server.display, work.path).crop(layout.text);
    clickAt(layout.text.x + layout.text.width / 2, layout.text.y + layout.text.height / 2);
    bool moved = false;
    for (int tries = 0; tries < 50 && !moved; tries++)
        moved = screenshot(server.display, work.path).crop(layout.text) != before;
    EXPECT_TRUE(moved);
    EXPECT_TRUE(program.running());
    dismiss(program, layout);
    ASSERT_TRUE(WIFEXITED(program.status)) << program.status;
    EXPECT_EQ(WEXITSTATUS(program.status), 0);
    EXPECT_EQ(program.output(), "");
}

struct ColourCase {
    const char* resource;
    bool onButton;  // where the colour must show (else the text area); nothing else may get it
    int r, g, b;
};

TEST_F(ConsoleWindowTest, ResourcesUnderTheClassColourNamedWidgets) {
    const ColourCase cases[] = {
        {"VEridivud*dismiss_button.background: red", true, 255, 0, 0},
        {"*messageText*background: blue", false, 0, 0, 255},
        {"VEridivud.mainBox.messageText.background: #00ff00", false, 0, 255, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource);
        for (bool styled : {false, true}) {
            BackgroundProgram program;
            std::vector<std::string> args{"Some text"};
            if (styled)
                args.insert(args.end(), {"-xrm", c.resource});
            std::string window = startConsole(program, args, env());
            ASSERT_NE(window, "") << program.output();
            ConsoleLayout layout = readLayout(server.display, window);
            ASSERT_TRUE(layout.found);
            Image image = screenshot(server.display, work.path);
            ASSERT_TRUE(image.valid());
            const Rect& target = c.onButton ? layout.button : layout.text;
            if (styled)
                EXPECT_GT(image.share(target, 2, c.r, c.g, c.b), 0.5);
            else
                EXPECT_EQ(image.count(target, 0, c.r, c.g, c.b), 0);
            // Nowhere else in the window.
            EXPECT_EQ(image.count(layout.box, 0, c.r, c.g, c.b), image.count(target, 0, c.r, c.g, c.b));
            dismiss(program, layout);
        }
    }
}

TEST_F(ConsoleWindowTest, ResourcesDoNotOverrideWhatTheProgramSets) {
    struct Look {
        ConsoleLayout layout;
        std::string button, text;
    };
    auto look = [&](const std::vector<std::string>& args) {
        Look result;
        BackgroundProgram program;
        std::string window = startConsole(program, args, env());
        EXPECT_NE(window, "") << program.output();
        if (window.empty())
            return result;
        result.layout = readLayout(server.display, window);
        Image image = screenshot(server.display, work.path);
        result.button = image.crop(result.layout.button);
        result.text = image.crop(result.layout.text);
        dismiss(program, result.layout);
        return result;
    };
    Look plain = look({"Same text"});
    Look overridden = look({"Same text", "-xrm", "*dismiss_button.label: A much longer label", "-xrm",
                            "*messageText.width: 150", "-xrm", "*messageText.height: 300", "-xrm",
                            "*messageText.string: other text"});
    ASSERT_TRUE(plain.layout.found);
    ASSERT_TRUE(overridden.layout.found);
    EXPECT_EQ(plain.layout.text.width, 400);
    EXPECT_EQ(plain.layout.text.height, 100);
    EXPECT_EQ(overridden.layout.text.width, 400);
    EXPECT_EQ(overridden.layout.text.height, 100);
    EXPECT_EQ(overridden.layout.button.width, plain.layout.button.width);
    EXPECT_EQ(overridden.layout.button.height, plain.layout.button.height);
    EXPECT_TRUE(overridden.button == plain.button) << "the label was changed by a resource";
    EXPECT_TRUE(overridden.text == plain.text) << "the text was changed by a resource";
}

TEST_F(ConsoleWindowTest, DisplayOptionFirstIsTakenByTheToolkitAndShownAsTheMessage) {
    auto textOf = [&](const std::vector<std::string>& args, const EnvChanges& environment) {
        BackgroundProgram program;
        std::string window = startConsole(program, args, environment);
        EXPECT_NE(window, "") << program.output();
        if (window.empty())
            return std::string();
        ConsoleLayout layout = readLayout(server.display, window);
        Image image = screenshot(server.display, work.path);
        std::string text = image.crop(layout.text);
        dismiss(program, layout);
        EXPECT_EQ(program.status, 0);
        return text;
    };
    // Without DISPLAY the window can only reach the server through the option.
    std::string viaOption = textOf({"-display", server.display}, {"DISPLAY"});
    // "-display" without a value is left to the program; it shows the same word.
    std::string word = textOf({"-display"}, env());
    std::string builtin = textOf({}, env());
    ASSERT_FALSE(viaOption.empty());
    EXPECT_TRUE(viaOption == word) << "the text area does not show -display";
    EXPECT_FALSE(viaOption == builtin);
}

TEST_F(ConsoleWindowTest, RunsCleanUnderValgrind) {
    if (TEST_SANITIZED)
        GTEST_SKIP() << "valgrind cannot run a program built with the sanitizers";
    BackgroundProgram program;
    std::string log = work.file("valgrind.log");
    movePointer(799, 599);
    // Memory errors and lost blocks turn the exit status into 9.
    program.start({"valgrind",
                   {"valgrind", "--quiet", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                    "--error-exitcode=9", "--log-file=" + log, CONSOLE_WINDOW_PATH,
                    "Under valgrind\nsecond line", "-xrm", "*dismiss_button.background: red"},
                   env()});
    std::string window = waitForConsoleWindow(server.display, program, 60000);
    ASSERT_NE(window, "") << program.output() << readFile(log);
    ConsoleLayout layout = readLayout(server.display, window);
    ASSERT_TRUE(layout.found);
    ASSERT_GT(screenshot(server.display, work.path).share(layout.button, 2, 255, 0, 0), 0.5);
    dismiss(program, layout);
    EXPECT_EQ(program.status, 0) << readFile(log);
}

}  // namespace
