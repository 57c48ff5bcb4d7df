// Test helpers for the console window: a private Xvfb per test, running X tools and programs against it,
// the window's layout from xwininfo and screenshots as RGB pixels.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

#include "program_runner.h"

// An Xvfb on a display number the server picks itself among the free ones; stopped by the destructor.
struct XvfbServer {
    pid_t pid = -1;
    std::string display;  // ":N"
    std::string error;
    bool start();
    void stop();
    ~XvfbServer() {
        stop();
    }
};

// Runs argv[0] (searched on PATH) to its end, its standard error kept apart in err.
ProgramResult runTool(const std::vector<std::string>& argv, const EnvChanges& env, int timeoutMs = 20000);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;  // absolute position on the root window
};

// Places of the console's widgets, read from xwininfo -tree of the top-level window.
struct ConsoleLayout {
    bool found = false;
    Rect box, text, button;
};
ConsoleLayout readLayout(const std::string& display, const std::string& window);

// Waits until a visible top-level window of class "VEridivud" exists; its id, or "" on timeout.
std::string waitForConsoleWindow(const std::string& display, BackgroundProgram& program,
                                 int timeoutMs = 15000);

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool valid() const {
        return width > 0;
    }
    void pixel(int x, int y, int& r, int& g, int& b) const;
    // Pixels of exactly this colour in rect shrunk by inset on each side, as a count and as a fraction.
    int count(const Rect& rect, int inset, int r, int g, int b) const;
    double share(const Rect& rect, int inset, int r, int g, int b) const;
    // The pixels of rect as a byte string, for comparing two screenshots.
    std::string crop(const Rect& rect) const;
};

// A screenshot of the root window, taken again until two in a row agree so drawing has finished.
Image screenshot(const std::string& display, const std::string& workDir);
