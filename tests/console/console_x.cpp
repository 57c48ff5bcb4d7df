// Test helpers for the console window: private Xvfb servers, X tools, background programs, screenshots.
#include "console_x.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_clock.h"
#include "test_support.h"

// True once the child has ended, false when it is still running after timeoutMs.
static bool waitChild(pid_t pid, int timeoutMs) {
    int status;
    // Polls with WNOHANG because waitpid() has no time limit of its own. The child is asked at
    // least once, even with a limit of 0. A true result also means it has been reaped, so its pid
    // must not be used again.
    for (long long deadline = nowMs() + timeoutMs;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 || nowMs() >= deadline)
            return false;
        sleepMs(2);
    }
}

// Lets Xvfb choose a free display itself and report it through a pipe, so several servers can run
// side by side. Success means that a connection to its socket was accepted. On failure error holds
// the reason and no child is left behind.
bool XvfbServer::start() {
    int fds[2];
    // Both ends close at exec. The copy made with dup() in the child does not inherit that flag,
    // so it is the one descriptor of this pipe that Xvfb receives.
    if (pipe2(fds, O_CLOEXEC) < 0) {
        error = "pipe failed";
        return false;
    }
    pid = fork();
    if (pid == 0) {
        // Should the test die without its destructors, the server goes with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Only the writing end stays open across exec; Xvfb writes its display number there once it
        // accepts connections.
        int writeFd = dup(fds[1]);
        std::string fdText = std::to_string(writeFd);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // -noreset keeps the server from starting afresh each time its last client leaves, which
        // happens between the short-lived tools and programs run here.
        execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "800x600x24", static_cast<char*>(nullptr));
        // Reached only if exec failed. The pipe then closes without a number, and the parent
        // reports that.
        _exit(127);
    }
    // Without this the parent itself would keep the pipe open, and a server that died early would
    // be noticed only after the full 20 seconds.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error = "fork failed";
        return false;
    }
    std::string number;
    for (int waited = 0; waited < 20000;) {
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        // Each round counts as 100 ms even if poll() returned sooner, so the wait is limited to
        // 200 rounds, or about 20 seconds.
        waited += 100;
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, n);
            // The number may arrive in pieces, and only the newline shows that it is complete: "1"
            // could still become "12".
            if (number.find('\n') != std::string::npos)
                break;
        }
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) {
        error = "Xvfb did not report a display number";
        stop();
        return false;
    }
    display = ":" + number;
    // The number is announced when the server listens; still make sure its socket takes a connection.
    // Xlib tries the abstract socket first and the file in /tmp/.X11-unix after it; either will do.
    std::string socketPath = "/tmp/.X11-unix/X" + number;
    // Up to 200 rounds with 50 ms between them, about 10 seconds.
    for (int tries = 0; tries < 200; tries++) {
        for (bool abstract : {true, false}) {
            int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // For the abstract socket the path starts one byte later, and the zero byte left in
            // front by addr{} marks the name as abstract. For the file the shift is 0.
            snprintf(addr.sun_path + abstract, sizeof addr.sun_path - 1, "%s", socketPath.c_str());
            // Leaves out the closing NUL, because in an abstract name each byte within the length
            // counts. "/tmp/.X11-unix/X99" has 18 bytes, so the size is 2 + 1 + 18 = 21 for the
            // abstract socket and 20 for the file.
            socklen_t size =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + socketPath.size());
            bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), size) == 0;
            if (s >= 0)
                close(s);
            if (ok)
                return true;
        }
        sleepMs(50);
    }
    error = "Xvfb on " + display + " takes no connection";
    stop();
    return false;
}

void XvfbServer::stop() {
    // Makes a second call harmless. The check also matters because kill() with 0 or -1 would
    // signal a whole group of processes, and pid is -1 after a failed fork.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Five seconds to end in an orderly way, then SIGKILL. Either path reaps the child, so no
    // zombie remains.
    if (!waitChild(pid, 5000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

ProgramResult runTool(const std::vector<std::string>& argv, const EnvChanges& env, int timeoutMs) {
    ProgramRun run;
    // The first element is both the program to run and its own argv[0], so argv must not be empty.
    run.program = argv[0];
    run.argv = argv;
    run.env = env;
    // Keeps warnings out of the output, which the callers parse.
    run.separateStderr = true;
    run.timeoutMs = timeoutMs;
    return runProgram(run);
}

std::string waitForConsoleWindow(const std::string& display, BackgroundProgram& program, int timeoutMs) {
    // Only the pauses are counted, not the time xdotool takes, so the real wait can be longer than
    // timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        ProgramResult r =
            runTool({"xdotool", "search", "--onlyvisible", "--class", "^VEridivud$"}, {"DISPLAY=" + display});
        std::istringstream lines(r.output);
        std::string first;
        if (std::getline(lines, first) && !first.empty())
            return first;
        // Asked after the search, so a program that has ended stops the wait at once instead of
        // using up the whole limit.
        if (!program.running())
            return "";
        sleepMs(50);
    }
    return "";
}

// The inside of a window (its border left out) in root coordinates; xwininfo reports the outer corner.
static bool readInside(const std::string& display, const std::string& id, Rect& rect) {
    ProgramResult r = runTool({"xwininfo", "-display", display, "-id", id}, {});
    // -1 marks a value that was not found. sscanf leaves its variable alone on lines that do not
    // match, so each line can be tried against all five formats.
    int x = -1, y = -1, width = -1, height = -1, border = -1;
    std::istringstream lines(r.output);
    std::string text;
    while (std::getline(lines, text)) {
        sscanf(text.c_str(), " Absolute upper-left X: %d", &x);
        sscanf(text.c_str(), " Absolute upper-left Y: %d", &y);
        sscanf(text.c_str(), " Width: %d", &width);
        sscanf(text.c_str(), " Height: %d", &height);
        sscanf(text.c_str(), " Border width: %d", &border);
    }
    if (r.status != 0 || x < 0 || y < 0 || width <= 0 || height <= 0 || border < 0)
        return false;
    // The reported width and height already leave the border out, so only the corner moves: an
    // outer corner at 100 with a border of 1 gives 101. rect is untouched on failure.
    rect = Rect{x + border, y + border, width, height};
    return true;
}

ConsoleLayout readLayout(const std::string& display, const std::string& window) {
    ConsoleLayout layout;
    ProgramResult r = runTool({"xwininfo", "-display", display, "-tree", "-id", window}, {});
    // A child line: indentation, id, then name, class and geometry.
    static const std::regex line(
        R"(^(\s*)(0x[0-9a-fA-F]+) .*\s\d+x\d+[+-]-?\d+[+-]-?\d+\s+\+-?\d+\+-?\d+\s*$)");
    struct Entry {
        size_t indent;
        std::string id;
    };
    std::vector<Entry> entries;
    std::istringstream lines(r.output);
    std::string text;
    bool inChildren = false;
    while (std::getline(lines, text)) {
        // Lines before the "child" or "children" heading describe the window itself and its
        // relatives, and must not be taken for entries.
        if (text.find("child") != std::string::npos && text.find(':') != std::string::npos) {
            inChildren = true;
            continue;
        }
        std::smatch m;
        if (inChildren && std::regex_match(text, m, line))
            entries.push_back({static_cast<size_t>(m[1].length()), m[2]});
    }
    // The shell's only child is the Box; of the Box's two children the text area holds its scrollbar
    // and the button holds nothing.
    if (entries.size() < 3)
        return layout;
    std::string boxId = entries[0].id, textId, buttonId;
    // The line after the Box is its first child, so its indentation marks that level. Deeper
    // lines, such as the scrollbar, are skipped below.
    size_t childIndent = entries[1].indent;
    int children = 0;
    for (size_t i = 1; i < entries.size(); i++) {
        if (entries[i].indent != childIndent)
            continue;
        children++;
        // A window has children of its own if the next line is indented further. With indents 5,
        // 8, 11, 8 the second entry is the text area and the fourth the button, whichever order
        // they come in.
        bool leaf = i + 1 == entries.size() || entries[i + 1].indent <= childIndent;
        (leaf ? buttonId : textId) = entries[i].id;
    }
    // If both children were leaves, textId would still be empty and the layout would not count as
    // found. The positions are asked for only after these checks.
    layout.found = children == 2 && !textId.empty() && !buttonId.empty() &&
                   readInside(display, boxId, layout.box) && readInside(display, textId, layout.text) &&
                   readInside(display, buttonId, layout.button);
    return layout;
}

void Image::pixel(int x, int y, int& r, int& g, int& b) const {
    // Rows follow each other without padding, three bytes a pixel: in an image 800 wide, pixel (2,
    // 1) starts at (800 + 2) * 3 = 2406. The coordinates must lie inside the image.
    size_t at = (static_cast<size_t>(y) * width + x) * 3;
    r = rgb[at];
    g = rgb[at + 1];
    b = rgb[at + 2];
}

static void countPixels(const Image& image, const Rect& rect, int inset, int r, int g, int b, int& matching,
                        int& total) {
    matching = 0;
    total = 0;
    // The inset is taken off all four sides, which keeps borders out of the count: a 10 by 6
    // rectangle with inset 2 leaves 6 by 2, or 12 pixels.
    for (int y = rect.y + inset; y < rect.y + rect.height - inset; y++) {
        for (int x = rect.x + inset; x < rect.x + rect.width - inset; x++) {
            // Pixels beyond the image count neither as matching nor in the total.
            if (x < 0 || y < 0 || x >= image.width || y >= image.height)
                continue;
            int pr, pg, pb;
            image.pixel(x, y, pr, pg, pb);
            total++;
            if (pr == r && pg == g && pb == b)
                matching++;
        }
    }
}

int Image::count(const Rect& rect, int inset, int r, int g, int b) const {
    int matching, total;
    countPixels(*this, rect, inset, r, g, b, matching, total);
    return matching;
}

double Image::share(const Rect& rect, int inset, int r, int g, int b) const {
    int matching, total;
    countPixels(*this, rect, inset, r, g, b, matching, total);
    // An empty area gives 0.0 instead of a division by zero.
    return total ? static_cast<double>(matching) / total : 0.0;
}

std::string Image::crop(const Rect& rect) const {
    std::string bytes;
    // Cuts off at the right and bottom edges only, so rect must not start at a negative position.
    // The result is raw samples, meant for comparing two crops byte by byte.
    for (int y = rect.y; y < rect.y + rect.height && y < height; y++)
        for (int x = rect.x; x < rect.x + rect.width && x < width; x++)
            bytes.append(reinterpret_cast<const char*>(&rgb[(static_cast<size_t>(y) * width + x) * 3]), 3);
    return bytes;
}

// Binary PPM (P6) with a maximum value of 255; the header may carry "#" comments.
static Image readPpm(const std::string& data) {
    Image image;
    size_t at = 0;
    auto token = [&]() {
        for (;;) {
            while (at < data.size() && isspace(static_cast<unsigned char>(data[at])))
                at++;
            if (at < data.size() && data[at] == '#') {
                while (at < data.size() && data[at] != '\n')
                    at++;
                continue;
            }
            break;
        }
        size_t start = at;
        while (at < data.size() && !isspace(static_cast<unsigned char>(data[at])))
            at++;
        return data.substr(start, at - start);
    };
    // Each of these variables is set before the next one is begun, so the tokens are read in
    // header order.
    std::string magic = token(), w = token(), h = token(), maxValue = token();
    // Exactly one byte is skipped, since the first sample may itself have the value of a space or
    // a newline.
    at++;  // the single whitespace byte before the samples
    if (magic != "P6" || maxValue != "255" || w.empty() || h.empty())
        return image;
    int width = atoi(w.c_str()), height = atoi(h.c_str());
    size_t size = static_cast<size_t>(width) * height * 3;
    // Checked before copying, so a file that was cut short gives an empty image. A full 800 by 600
    // picture needs 1440000 bytes.
    if (width <= 0 || height <= 0 || data.size() < at + size)
        return image;
    image.width = width;
    image.height = height;
    image.rgb.assign(data.begin() + at, data.begin() + at + size);
    return image;
}

static Image captureOnce(const std::string& display, const std::string& workDir) {
    // The file names are fixed and overwritten each time, so two captures must not use the same
    // directory at once.
    std::string xwd = workDir + "/screen.xwd", ppm = workDir + "/screen.ppm";
    ProgramResult shot = runTool({"xwd", "-display", display, "-root", "-silent", "-out", xwd}, {});
    if (shot.status != 0)
        return Image();
    ProgramResult conv = runTool({"convert", "xwd:" + xwd, "-depth", "8", "ppm:" + ppm}, {});
    if (conv.status != 0)
        return Image();
    return readPpm(readFile(ppm));
}

// Captures until two pictures in a row, 100 ms apart, are identical, which means drawing has
// settled. After 30 more tries it returns the latest one, which can be changing or empty, so
// callers that need a picture check valid().
Image screenshot(const std::string& display, const std::string& workDir) {
    Image last = captureOnce(display, workDir);
    for (int tries = 0; tries < 30; tries++) {
        sleepMs(100);
        Image next = captureOnce(display, workDir);
        if (next.valid() && last.valid() && next.rgb == last.rgb)
            return next;
        last = next;
    }
    return last;
}
