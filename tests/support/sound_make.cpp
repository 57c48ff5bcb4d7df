// Making the tests' sound files with the real converter.
#include "sound_make.h"

#include "program_runner.h"

// Runs sox without an input file, so the effects placed after the output path generate the sound.
// Only wait status 0 counts as success, which makes a timeout or a signal a failure too.
bool soxMake(const std::string& path, const std::vector<std::string>& format,
             const std::vector<std::string>& effects, std::string* output) {
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(path);
    argv.insert(argv.end(), effects.begin(), effects.end());
    ProgramResult r = runProgram("/usr/bin/sox", argv);
    if (output)
        *output = r.output;
    return r.status == 0;
}

std::vector<std::string> soxFormat(int rate, int channels) {
    return {"-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16"};
}
