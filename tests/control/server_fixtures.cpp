// What the end-to-end server tests share: sounds made with the converter, the slots' fixed paths and the
// recording converter.
#include "server_fixtures.h"

#include <gtest/gtest.h>

#include "program_runner.h"
#include "sound_make.h"

// Makes test sounds with sox and wraps the converter in a script that logs its arguments, which
// runs() later turns back into lists.
void makeSound(const std::string& path, const char* seconds, const char* frequency, const char* rate,
               const char* channels) {
    std::string said;
    // A failed assertion leaves only this function; the calling test carries on.
    ASSERT_TRUE(soxMake(path, {"-r", rate, "-c", channels},
                        {"synth", seconds, "sine", frequency, "vol", "0.1"}, &said))
        << path << ": " << said;
}

std::string slotFile(int slot) {
    return "/tmp/sound" + std::to_string(slot) + ".wav";
}

// The script ends by running the copy, because its own bind hides the usual path. log and real are
// declared before converter, so they are set when the script text is built.
RecordedConverter::RecordedConverter()
    : converter("{ printf 'run %d\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '" +
                log + "'\nexec '" + real + "' \"$@\"") {
    skipReason = StandinConverter::unavailableReason();
    ProgramResult copy = runProgram("/bin/cp", {"cp", "/usr/bin/sox", real});
    if (copy.status != 0)
        skipReason = "cannot copy the converter: " + copy.output;
}

std::string RecordedConverter::bind() const {
    return converter.bind();
}

std::vector<std::vector<std::string>> RecordedConverter::runs() const {
    std::vector<std::vector<std::string>> all;
    std::string text = readFile(log);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // "run 7" opens a new list and "[-r]" adds "-r"; the brackets keep empty arguments
        // visible, as "[]".
        if (line.rfind("run ", 0) == 0)
            all.emplace_back();
        else if (!all.empty() && line.size() >= 2)
            all.back().push_back(line.substr(1, line.size() - 2));
    }
    return all;
}
