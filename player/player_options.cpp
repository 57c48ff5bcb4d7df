// Parses the command line of sound_play into a PlayOptions record; numbers are checked for their ranges.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>

#include "player_options.h"

#ifndef PLAYER_VERSION
#define PLAYER_VERSION "unknown"
#endif

void options_defaults(PlayOptions* options) {
    options->amplitude = 0.98f;
    options->balance = 0.5f;
    options->pitch = 1.0f;
    options->loop = 0;
    options->panSweep = 0;
    options->duration = 0.0;
    options->demo = 0;
    options->quiet = 0;
    options->output = outputAuto;
    options->capturePath = nullptr;
    options->spectrogramPath = nullptr;
    options->serverPath = nullptr;
    options->readyTimeoutMs = 5000;
    options->fileCount = 0;
}

void options_usage(FILE* out) {
    fputs(
        "usage: sound_play [options] FILE...\n"
        "       sound_play [options] --demo\n"
        "Plays sound files through sound_server, each in its own slot from 0 on.\n"
        "  -a, --amplitude A     amplitude 0..1 (default 0.98: the file's own level; 1.0 doubles it)\n"
        "  -b, --balance B       balance 0 (right) .. 1 (left), default 0.5\n"
        "  -p, --pitch P         pitch 0.01..100 (2.0: an octave up), default 1.0\n"
        "  -l, --loop            loop every file (without --duration: until interrupted)\n"
        "  -d, --duration SECS   drive the server this long instead of the longest file's duration\n"
        "      --pan-sweep       move the balance from 0.0 (right) to 1.0 (left) over the run\n"
        "      --demo            play a built-in scene made with sox (about five seconds)\n"
        "  -o, --output MODE     auto (default), dsp, pulse or capture\n"
        "  -c, --capture FILE    play into the device stand-in and write what was played to FILE (.wav)\n"
        "  -s, --spectrogram PNG draw a spectrogram of the capture (implies a capture)\n"
        "      --server PATH     the sound_server program to start\n"
        "      --wait SECS       how long to wait for the server to answer (default 5)\n"
        "  -q, --quiet           no progress line\n"
        "  -h, --help            this text\n"
        "  -V, --version         the version\n",
        out);
}

namespace {

// A number option's value: the whole text must be a finite number within [low, high].
bool options_number(const char* name, const char* text, double low, double high, double* value, char* error,
                    size_t errorSize) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        snprintf(error, errorSize, "%s needs a number, not \"%s\"", name, text);
        return false;
    }
    if (v < low || v > high) {
        snprintf(error, errorSize, "%s %s is outside %g..%g", name, text, low, high);
        return false;
    }
    *value = v;
    return true;
}

bool options_is(const char* arg, const char* shortName, const char* longName) {
    return (shortName && strcmp(arg, shortName) == 0) || strcmp(arg, longName) == 0;
}

}  // namespace

OptionsResult options_parse(int argc, char** argv, PlayOptions* options, char* error, size_t errorSize) {
    options_defaults(options);
    error[0] = '\0';
    // Options and files may come in any order; after "--" everything is a file.
    bool onlyFiles = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!onlyFiles && strcmp(arg, "--") == 0) {
            onlyFiles = true;
            continue;
        }
        if (onlyFiles || arg[0] != '-' || arg[1] == '\0') {
            if (options->fileCount == 128) {
                snprintf(error, errorSize, "at most 128 files, one per slot");
                return optionsUsage;
            }
            options->files[options->fileCount++] = arg;
            continue;
        }
        // Options with a value take it from the next argument.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        if (options_is(arg, "-h", "--help")) {
            options_usage(stdout);
            return optionsDone;
        } else if (options_is(arg, "-V", "--version")) {
            printf("sound_play %s\n", PLAYER_VERSION);
            return optionsDone;
        } else if (options_is(arg, "-l", "--loop")) {
            options->loop = 1;
            continue;
        } else if (options_is(arg, nullptr, "--pan-sweep")) {
            options->panSweep = 1;
            continue;
        } else if (options_is(arg, nullptr, "--demo")) {
            options->demo = 1;
            continue;
        } else if (options_is(arg, "-q", "--quiet")) {
            options->quiet = 1;
            continue;
        }
        static const char* const withValue[] = {
            "-a", "--amplitude", "-b", "--balance", "-p", "--pitch",       "-d",       "--duration",
            "-o", "--output",    "-c", "--capture", "-s", "--spectrogram", "--server", "--wait"};
        bool known = false;
        for (const char* name : withValue)
            if (strcmp(arg, name) == 0)
                known = true;
        if (!known) {
            snprintf(error, errorSize, "unknown option \"%s\"", arg);
            return optionsUsage;
        }
        if (!value) {
            snprintf(error, errorSize, "%s needs a value", arg);
            return optionsUsage;
        }
        i++;
        if (options_is(arg, "-a", "--amplitude")) {
            if (!options_number(arg, value, 0.0, 1.0, &number, error, errorSize))
                return optionsUsage;
            options->amplitude = static_cast<float>(number);
        } else if (options_is(arg, "-b", "--balance")) {
            if (!options_number(arg, value, 0.0, 1.0, &number, error, errorSize))
                return optionsUsage;
            options->balance = static_cast<float>(number);
        } else if (options_is(arg, "-p", "--pitch")) {
            if (!options_number(arg, value, 0.01, 100.0, &number, error, errorSize))
                return optionsUsage;
            options->pitch = static_cast<float>(number);
        } else if (options_is(arg, "-d", "--duration")) {
            if (!options_number(arg, value, 0.05, 86400.0, &number, error, errorSize))
                return optionsUsage;
            options->duration = number;
        } else if (options_is(arg, nullptr, "--wait")) {
            if (!options_number(arg, value, 0.1, 600.0, &number, error, errorSize))
                return optionsUsage;
            options->readyTimeoutMs = static_cast<int>(number * 1000.0);
        } else if (options_is(arg, "-o", "--output")) {
            if (strcmp(value, "auto") == 0)
                options->output = outputAuto;
            else if (strcmp(value, "dsp") == 0)
                options->output = outputDsp;
            else if (strcmp(value, "pulse") == 0)
                options->output = outputPulse;
            else if (strcmp(value, "capture") == 0)
                options->output = outputCapture;
            else {
                snprintf(error, errorSize, "%s takes auto, dsp, pulse or capture, not \"%s\"", arg, value);
                return optionsUsage;
            }
        } else if (options_is(arg, "-c", "--capture")) {
            options->capturePath = value;
        } else if (options_is(arg, "-s", "--spectrogram")) {
            options->spectrogramPath = value;
        } else {
            options->serverPath = value;
        }
    }
    if (options->demo && options->fileCount > 0) {
        snprintf(error, errorSize, "--demo plays its own scene and takes no files");
        return optionsUsage;
    }
    if (!options->demo && options->fileCount == 0) {
        snprintf(error, errorSize, "no sound file given (or --demo)");
        return optionsUsage;
    }
    // A capture or a picture of it needs the stand-in; another explicit output contradicts them.
    if (options->capturePath || options->spectrogramPath) {
        if (options->output == outputDsp || options->output == outputPulse) {
            snprintf(error, errorSize, "--capture and --spectrogram play into the stand-in, not --output %s",
                     options->output == outputDsp ? "dsp" : "pulse");
            return optionsUsage;
        }
        options->output = outputCapture;
    }
    return optionsPlay;
}
