// What the end-to-end server tests share: sounds made with the converter, the slots' fixed paths and the
// recording converter.
#include "server_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "program_runner.h"

void makeSound(const std::string& path, const char* seconds, const char* frequency, const char* rate,
               const char* channels) {
    ProgramResult r = runProgram("/usr/bin/sox", {"sox", "-n", "-r", rate, "-c", channels, path, "synth",
                                                  seconds, "sine", frequency, "vol", "0.1"});
    ASSERT_EQ(r.status, 0) << path << ": " << r.output;
}

std::string slotFile(int slot) {
    return "/tmp/sound" + std::to_string(slot) + ".wav";
}

RecordedConverter::RecordedConverter() {
    ProgramResult copy = runProgram("/bin/cp", {"cp", "/usr/bin/sox", real});
    if (copy.status != 0) {
        skipReason = "cannot copy the converter: " + copy.output;
        return;
    }
    writeFile(script,
              "#!/bin/sh\n{ printf 'run %d\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
              "done; } >> '" +
                  log + "'\nexec '" + real + "' \"$@\"\n");
    chmod(script.c_str(), 0755);
    ProgramResult probe = runProgram(SERVER_LAUNCHER_PATH, {"probe"},
                                     {"LAUNCH_PROGRAM=/bin/true", "LAUNCH_BIND=" + script + ":/usr/bin/sox"});
    if (probe.status != 0)
        skipReason = "no private mount namespace here: " + probe.output;
}

std::string RecordedConverter::bind() const {
    return "LAUNCH_BIND=" + script + ":/usr/bin/sox";
}

std::vector<std::vector<std::string>> RecordedConverter::runs() const {
    std::vector<std::vector<std::string>> all;
    std::string text = readFile(log);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.rfind("run ", 0) == 0)
            all.emplace_back();
        else if (!all.empty() && line.size() >= 2)
            all.back().push_back(line.substr(1, line.size() - 2));
    }
    return all;
}
