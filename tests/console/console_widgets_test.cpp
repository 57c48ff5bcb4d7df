// The console's widget tree built in-process on a private Xvfb: the message as the text area holds it,
// widget names and order, and resources that reach the widgets or give way to the program's values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xaw/AsciiText.h>
#include <X11/Xaw/Box.h>
#include <X11/Xaw/Command.h>

#include "console_window.h"
#include "console_x.h"

namespace {

// Checks the console's widgets from the inside. Each case forks a child that runs the program's
// own start-up functions against a private X server and then reads the widgets back through the
// toolkit. The child packs what it saw into one string and sends it through a pipe, and the parent
// compares that string with the expected one. The widget variables are filled in only in the
// child, so they have to be read inside the function handed to observe(). A child that fails comes
// back as a text in angle brackets, which then shows up in the comparison.
const char kBuiltin[] = "something strange happened with\nthe Zuvelon console...";

// 1999 bytes, and what is beyond them, must be told apart: every position gets a varying byte.
std::string pattern(size_t size) {
    std::string text;
    // The two periods, 61 and 90, repeat together only after 5490 bytes, so a shifted or cut text
    // does not look like the right one. Byte 1998 is '!' + 18, which is '3', and byte 1999 is '4'.
    // A shorter pattern is always a prefix of a longer one, which the cases over the limit rely
    // on.
    for (size_t i = 0; i < size; i++)
        text += (i % 61 == 60) ? '\n' : static_cast<char>('!' + i % 90);
    return text;
}

// Each tree is built in a child process of its own: the toolkit and the widget set keep per-display caches
// that outlive a destroyed application context, and the program builds its tree once per process anyway.
class ConsoleWidgetsTest : public ::testing::Test {
   protected:
    // GoogleTest makes a new fixture for each test, so each test has its own server, while the
    // cases inside one test share it.
    XvfbServer server;

    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.error;
    }

    // Runs the program's start-up up to the event loop with this argument vector, in the program's order
    // (the message first, then the toolkit, which takes its options out of argv, then the tree), and returns
    // what inspect() makes of the result, or why there is none.
    std::string observe(const std::vector<std::string>& args, const char* displayName,
                        const std::function<std::string(int argc)>& inspect) {
        int fds[2];
        if (pipe(fds) < 0)
            return "<pipe failed>";
        // Empties the stdio buffers before the fork, so the child does not start with a copy of
        // output the parent has yet to write.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::vector<std::string> arguments = args;
            std::vector<char*> argv;
            // The reference matters: the pointers must lead into the strings held in arguments,
            // which live as long as the child needs them. The strings are a copy because the
            // toolkit wants writable ones.
            for (auto& a : arguments)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // Counted from arguments, so the closing null pointer in argv is not included.
            int argc = static_cast<int>(arguments.size());
            // Has to run before XtOpenDisplay, which removes the options it knows. With "-display
            // :5" as the only arguments, the first argument is "-display" here but gone
            // afterwards.
            consoleTakeMessage(argc, argv.data());
            consoleTakeLocale();
            XtToolkitInitialize();
            appContext = XtCreateApplicationContext();
            // With a null displayName, Xt looks for -display in argv and then at the DISPLAY
            // variable. It also lowers argc to what it left over, and that is the count inspect()
            // receives.
            Display* display =
                XtOpenDisplay(appContext, displayName, nullptr, "VEridivud", nullptr, 0, &argc, argv.data());
            // Status 3 reaches the parent as wait status 768 on Linux, and the 4 for a failed
            // write as 1024, so the two can be told apart in the failure message.
            if (!display)
                _exit(3);
            topLevel = XtVaAppCreateShell(nullptr, "VEridivud", applicationShellWidgetClass, display,
                                          XtNtitle, "Zuvelon X3D/VRML Console:", XtNiconName,
                                          "Zuvelon Console:", static_cast<char*>(nullptr));
            consoleFitMessage();
            consoleBuildWidgets();
            std::string result = inspect(argc);
            size_t done = 0;
            // write() may take fewer bytes than offered, so the loop goes on from where the last
            // call stopped.
            while (done < result.size()) {
                ssize_t n = write(fds[1], result.data() + done, result.size() - done);
                if (n <= 0)
                    _exit(4);
                done += n;
            }
            // Leaves without destructors or exit handlers. Otherwise the child would carry on as a
            // second test runner with its own copy of the fixture.
            _exit(0);
        }
        // While the parent holds this end open, read() below would never see the end of the data
        // and would wait forever.
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return "<fork failed>";
        }
        std::string result;
        char buf[4096];
        ssize_t n;
        // Reads to the end before waiting for the child. In the other order, a result larger than
        // the pipe holds would leave the child stuck in write() and the parent stuck in waitpid().
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            result.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Text already received is dropped if the child was killed or ended with a non-zero
        // status, so half a result is never taken for a whole one.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "<child ended with wait status " + std::to_string(status) + ">";
        return result;
    }
};

// The text area's string and length resources as "length:string".
std::string shownText() {
    String text = nullptr;
    int length = -1;
    Arg args[2];
    XtSetArg(args[0], XtNstring, &text);
    XtSetArg(args[1], XtNlength, &length);
    // Xt stores each value through the address given, so the variables must have the resources'
    // own types. Length and text are fetched separately, so a length that disagrees with the
    // string shows up; "hello" has to give "5:hello".
    XtGetValues(messageText, args, 2);
    return std::to_string(length) + ":" + (text ? text : "<none>");
}

// Builds the expected side in the same form as shownText(), such as "8:-display". The two must be
// changed together.
std::string lengthAndText(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

struct MessageCase {
    const char* what;
    std::vector<std::string> args;  // after the program name
    std::string shown;
};

TEST_F(ConsoleWidgetsTest, TextAreaHoldsTheFirstArgumentUpTo1999Bytes) {
    // sizeof also counts the closing NUL, hence 55 - 1. Changing the built-in text stops the build
    // until this number is changed too.
    static_assert(sizeof kBuiltin - 1 == 54, "the built-in text has 54 bytes");
    const MessageCase cases[] = {
        {"no argument: the built-in text", {}, kBuiltin},
        {"empty argument", {""}, ""},
        {"one word", {"hello"}, "hello"},
        {"only the first of two", {"first", "second"}, "first"},
        {"newlines kept", {"line one\nline two\n\nline four\n"}, "line one\nline two\n\nline four\n"},
        {"no escapes", {"a\\nb %s \\t"}, "a\\nb %s \\t"},
        {"bytes as given", {"\xe9t\xe9 \x01\x7f"}, "\xe9t\xe9 \x01\x7f"},
        {"1998 bytes", {pattern(1998)}, pattern(1998)},
        {"1999 bytes", {pattern(1999)}, pattern(1999)},
        {"2000 bytes", {pattern(2000)}, pattern(1999)},
        {"10000 bytes", {pattern(10000)}, pattern(1999)},
        {"toolkit options after it", {"text", "-xrm", "*foo: bar", "-name", "other"}, "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The program name takes position 0, so the case's own arguments start at 1, and an empty
        // list really means no argument.
        std::vector<std::string> args{"console_window"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string seen = observe(args, server.display.c_str(), [](int) {
            // The buffer's last byte stays NUL whatever the argument.
            return shownText() + (messageBuffer[kMessageBufferSize - 1] == '\0' ? "" : "<no final NUL>");
        });
        EXPECT_EQ(seen, lengthAndText(c.shown));
    }
}

TEST_F(ConsoleWidgetsTest, DisplayOptionFirstIsBothMessageAndOption) {
    // The null display name leaves the option as the way to this server. For a server on ":5" the
    // result is ":5 1 8:-display": option and value are gone from argv, yet the message kept the
    // word.
    std::string seen = observe({"console_window", "-display", server.display}, nullptr, [](int argc) {
        return std::string(DisplayString(XtDisplay(topLevel))) + " " + std::to_string(argc) + " " +
               shownText();
    });
    EXPECT_EQ(seen, server.display + " 1 " + lengthAndText("-display"));
}

TEST_F(ConsoleWidgetsTest, TreeHasTheNamedWidgetsInOrder) {
    std::string seen = observe({"console_window", "text"}, server.display.c_str(), [](int) {
        std::string r;
        // Looking a widget up by its path must give the very pointer the program stored, which
        // checks both the names and who is whose parent.
        r += XtNameToWidget(topLevel, "mainBox") == mainBox ? "box " : "no box ";
        r += XtNameToWidget(topLevel, "mainBox.messageText") == messageText ? "text " : "no text ";
        r += XtNameToWidget(topLevel, "mainBox.dismiss_button") == dismissButton ? "button " : "no button ";
        r += XtClass(mainBox) == boxWidgetClass ? "Box " : "not Box ";
        r += XtClass(messageText) == asciiTextWidgetClass ? "AsciiText " : "not AsciiText ";
        r += XtClass(dismissButton) == commandWidgetClass ? "Command " : "not Command ";
        WidgetList children = nullptr;
        Cardinal count = 0;
        Arg args[2];
        XtSetArg(args[0], XtNchildren, &children);
        XtSetArg(args[1], XtNnumChildren, &count);
        // The list handed back is the Box's own array and not a copy, so it is only read here and
        // never freed.
        XtGetValues(mainBox, args, 2);
        r += "children:";
        for (Cardinal i = 0; i < count; i++)
            r += std::string(" ") + XtName(children[i]) + (XtIsManaged(children[i]) ? "" : "(unmanaged)");
        // XtHasCallbacks has three answers: no such list, an empty list, and a list with entries.
        // Only the last one counts.
        r += XtHasCallbacks(dismissButton, XtNcallback) == XtCallbackHasSome ? " callback" : " no callback";
        return r;
    });
    EXPECT_EQ(seen, "box text button Box AsciiText Command children: messageText dismiss_button callback");
}

// Value read back from a widget: a string or a number.
struct ResourceCase {
    const char* what;
    std::vector<std::string> resources;  // each given with -xrm
    const char* widget;                  // path below the shell
    const char* resource;
    // Selects the type of variable the value is read into, and which of the two expected fields
    // below is compared: text for Text, number for the others.
    enum { Text, Number, Unsigned16, Enum } kind;
    std::string text;
    long number;
};

// XtGetValues writes as many bytes as the resource has, so the variable must match its size. A
// Dimension of 400 written into an int that holds -1 would fill only two bytes and read as -65136
// on a little-endian machine.
long readNumber(Widget w, const char* resource, int kind) {
    Arg arg;
    if (kind == ResourceCase::Unsigned16) {
        Dimension d = 0;
        XtSetArg(arg, const_cast<char*>(resource), &d);
        XtGetValues(w, &arg, 1);
        return d;
    }
    if (kind == ResourceCase::Enum) {
        // Starts with a mode that no case expects, so a value that was never filled in cannot
        // pass.
        XawTextEditType e = XawtextAppend;
        XtSetArg(arg, const_cast<char*>(resource), &e);
        XtGetValues(w, &arg, 1);
        return e;
    }
    int n = -1;
    XtSetArg(arg, const_cast<char*>(resource), &n);
    XtGetValues(w, &arg, 1);
    return n;
}

TEST_F(ConsoleWidgetsTest, ResourcesReachTheWidgetsButNotWhatTheProgramSets) {
    // In the first five cases a resource competes with a value the program sets, and the program's
    // value is expected. The later ones expect the widget's default or the user's value. In the
    // last case the class does not match, so the border stays 1 and does not become 7.
    const ResourceCase cases[] = {
        {"label set in code",
         {"*dismiss_button.label: Other"},
         "mainBox.dismiss_button",
         XtNlabel,
         ResourceCase::Text,
         "Dismiss",
         0},
        {"label under the class",
         {"VEridivud.mainBox.dismiss_button.label: Other"},
         "mainBox.dismiss_button",
         XtNlabel,
         ResourceCase::Text,
         "Dismiss",
         0},
        {"width set in code",
         {"*messageText.width: 50"},
         "mainBox.messageText",
         XtNwidth,
         ResourceCase::Unsigned16,
         "",
         400},
        {"height set in code",
         {"*messageText.height: 300"},
         "mainBox.messageText",
         XtNheight,
         ResourceCase::Unsigned16,
         "",
         100},
        {"string set in code",
         {"*messageText.string: other"},
         "mainBox.messageText",
         XtNstring,
         ResourceCase::Text,
         "the message",
         0},
        {"read-only by default", {}, "mainBox.messageText", XtNeditType, ResourceCase::Enum, "", XawtextRead},
        {"edit mode is the user's",
         {"VEridivud*messageText*editType: edit"},
         "mainBox.messageText",
         XtNeditType,
         ResourceCase::Enum,
         "",
         XawtextEdit},
        {"button border is the user's",
         {"*dismiss_button.borderWidth: 7"},
         "mainBox.dismiss_button",
         XtNborderWidth,
         ResourceCase::Unsigned16,
         "",
         7},
        {"box spacing is the user's",
         {"VEridivud*mainBox.hSpace: 23"},
         "mainBox",
         XtNhSpace,
         ResourceCase::Unsigned16,
         "",
         23},
        {"another class reaches nothing",
         {"Other*dismiss_button.borderWidth: 7"},
         "mainBox.dismiss_button",
         XtNborderWidth,
         ResourceCase::Unsigned16,
         "",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The message must come before the -xrm options, because the first argument is what the
        // text area shows.
        std::vector<std::string> args{"console_window", "the message"};
        for (const auto& r : c.resources)
            args.insert(args.end(), {"-xrm", r});
        std::string seen = observe(args, server.display.c_str(), [&c](int) {
            Widget w = XtNameToWidget(topLevel, c.widget);
            if (!w)
                return std::string("<no widget>");
            if (c.kind != ResourceCase::Text)
                return std::to_string(readNumber(w, c.resource, c.kind));
            String value = nullptr;
            Arg arg;
            XtSetArg(arg, const_cast<char*>(c.resource), &value);
            XtGetValues(w, &arg, 1);
            return std::string(value ? value : "<none>");
        });
        // Numbers are compared as text, so a bracketed error from the child appears in the failure
        // message as it is.
        EXPECT_EQ(seen, c.kind == ResourceCase::Text ? c.text : std::to_string(c.number));
    }
}

}  // namespace
