// Parses the command line of sound_play into a PlayOptions record through one table of options, which also
// gives the usage text; numbers are checked for their ranges.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player_options.h"
#include "sound_client.h"

#ifndef PLAYER_VERSION
// A build can define the version on the compiler's command line; without that, --version prints
// "sound_play unknown".
#define PLAYER_VERSION "unknown"
#endif

namespace {

// What an option does with its value (null for an option without one); optionsUsage after writing error.
typedef OptionsResult (*OptionApply)(PlayOptions* options, const char* name, const char* value, char* error,
                                     size_t errorSize);

// One row serves both the parser and the usage text. A valueName that is not null makes
// options_parse take the next argument as the value; with a null one the handler gets a null
// value, so a handler that reads its value needs a valueName in its row. longName may not be null,
// as options_find compares it without a test.
struct OptionSpec {
    const char* shortName;  // null: none
    const char* longName;
    const char* valueName;  // null: the option takes no value
    const char* help;
    OptionApply apply;
};

// A number option's value: the whole text must be a finite number within [low, high].
bool options_number(const char* name, const char* text, double low, double high, double* value, char* error,
                    size_t errorSize) {
    char* end = nullptr;
    double v = strtod(text, &end);
    // An empty text or one without a number leaves end at the start, and "0.5x" leaves it at the
    // x. The isfinite test also has to come before the range test: a NaN is neither below low nor
    // above high and would pass there.
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        snprintf(error, errorSize, "%s needs a number, not \"%s\"", name, text);
        return false;
    }
    // Both limits belong to the range. The value is stored only after this test, so the caller's
    // variable keeps its content on a failure.
    if (v < low || v > high) {
        snprintf(error, errorSize, "%s %s is outside %g..%g", name, text, low, high);
        return false;
    }
    *value = v;
    return true;
}

// optionsDone stops options_parse at once: later arguments are not looked at and options_check
// does not run, so --help needs no file beside it.
OptionsResult options_help(PlayOptions*, const char*, const char*, char*, size_t) {
    options_usage(stdout);
    return optionsDone;
}

OptionsResult options_version(PlayOptions*, const char*, const char*, char*, size_t) {
    printf("sound_play %s\n", PLAYER_VERSION);
    return optionsDone;
}

// The options without a value only set their flag, so giving one twice changes nothing;
// optionsPlay tells the parser to go on.
OptionsResult options_loop(PlayOptions* options, const char*, const char*, char*, size_t) {
    options->loop = 1;
    return optionsPlay;
}

OptionsResult options_pan_sweep(PlayOptions* options, const char*, const char*, char*, size_t) {
    options->panSweep = 1;
    return optionsPlay;
}

OptionsResult options_demo(PlayOptions* options, const char*, const char*, char*, size_t) {
    options->demo = 1;
    return optionsPlay;
}

OptionsResult options_exact(PlayOptions* options, const char*, const char*, char*, size_t) {
    options->exact = 1;
    return optionsPlay;
}

OptionsResult options_quiet(PlayOptions* options, const char*, const char*, char*, size_t) {
    options->quiet = 1;
    return optionsPlay;
}

OptionsResult options_amplitude(PlayOptions* options, const char* name, const char* value, char* error,
                                size_t errorSize) {
    // The number goes into a local first, so a refused value leaves the record as it was.
    double number = 0;
    if (!options_number(name, value, 0.0, 1.0, &number, error, errorSize))
        return optionsUsage;
    options->amplitude = static_cast<float>(number);
    return optionsPlay;
}

OptionsResult options_balance(PlayOptions* options, const char* name, const char* value, char* error,
                              size_t errorSize) {
    double number = 0;
    if (!options_number(name, value, 0.0, 1.0, &number, error, errorSize))
        return optionsUsage;
    options->balance = static_cast<float>(number);
    return optionsPlay;
}

// A pitch the server plays as it is: not one below its lowest (as it reads the command's text), and not one
// inside the band around 1 that it plays unchanged, other than 1 itself.
bool options_pitch_played(float pitch) {
    // Pitch 1 has to pass by the first comparison: its rate is the plain play rate, so the rate
    // test, which weeds out the band around 1, would refuse it as well.
    return client_pitch_honoured(pitch) &&
           (client_pitch_as_read(pitch) == 1.0f || client_pitch_rate(pitch) != SOUND_PLAY_RATE);
}

// A pitch the server would play at 1.0 would play at another speed and length than asked for: it is
// refused rather than sent.
OptionsResult options_pitch(PlayOptions* options, const char* name, const char* value, char* error,
                            size_t errorSize) {
    double number = 0;
    if (!options_number(name, value, SOUND_PITCH_FLOOR, 100.0, &number, error, errorSize))
        return optionsUsage;
    // The test below is made on the float, because that is what the record keeps; rounding from
    // double could move a value across a limit.
    float pitch = static_cast<float>(number);
    if (!options_pitch_played(pitch)) {
        snprintf(
            error, errorSize,
            "%s %s would play at pitch 1.0: the server plays pitches below %g, and from %g to %g, at 1.0",
            name, value, SOUND_PITCH_FLOOR, SOUND_PITCH_BAND_LOW, SOUND_PITCH_BAND_HIGH);
        return optionsUsage;
    }
    options->pitch = pitch;
    return optionsPlay;
}

OptionsResult options_duration(PlayOptions* options, const char* name, const char* value, char* error,
                               size_t errorSize) {
    // The lower limit keeps a given duration above 0, since 0 in the record means that none was
    // asked for.
    if (!options_number(name, value, 0.05, 86400.0, &options->duration, error, errorSize))
        return optionsUsage;
    return optionsPlay;
}

// "SECS:FILE": the file is registered SECS into the run, while the others play.
OptionsResult options_later(PlayOptions* options, const char* name, const char* value, char* error,
                            size_t errorSize) {
    // The first colon splits the value, so the file's name may hold more of them: "2.5:a:b.wav"
    // means a:b.wav at 2.5 seconds. "2.5:" is refused here for its missing file.
    const char* colon = strchr(value, ':');
    if (!colon || colon[1] == '\0') {
        snprintf(error, errorSize, "%s takes SECS:FILE, not \"%s\"", name, value);
        return optionsUsage;
    }
    char seconds[64];
    // The precision copies just the characters before the colon. For ":a.wav" the copy is empty,
    // and options_number refuses it as no number.
    snprintf(seconds, sizeof seconds, "%.*s", static_cast<int>(colon - value), value);
    double at = 0;
    if (!options_number(name, seconds, 0.0, 86400.0, &at, error, errorSize))
        return optionsUsage;
    // Files of both kinds share the slots, so the sum is limited. That also keeps each count
    // within its own array, which has SOUND_SLOT_COUNT entries; the test must stay ahead of the
    // stores.
    if (options->fileCount + options->laterCount == SOUND_SLOT_COUNT) {
        snprintf(error, errorSize, "at most %d files, one per slot", SOUND_SLOT_COUNT);
        return optionsUsage;
    }
    // The time and the file share one index, so the count moves only with the second store. The
    // name is a pointer into the argument, not a copy.
    options->laterAt[options->laterCount] = at;
    options->later[options->laterCount++] = colon + 1;
    return optionsPlay;
}

OptionsResult options_wait(PlayOptions* options, const char* name, const char* value, char* error,
                           size_t errorSize) {
    double number = 0;
    if (!options_number(name, value, 0.1, 600.0, &number, error, errorSize))
        return optionsUsage;
    // Seconds become whole milliseconds, with any fraction cut off: 0.25 gives 250. The upper
    // limit gives 600000, which an int holds.
    options->readyTimeoutMs = static_cast<int>(number * 1000.0);
    return optionsPlay;
}

// The modes --output accepts. A new mode needs an entry here, a name in options_output_name (which
// answers "auto" for one it does not know) and a mention in the error text and the help.
const PlayOutputMode outputModes[] = {outputAuto, outputDsp, outputPulse, outputAlsa, outputCapture};

OptionsResult options_output(PlayOptions* options, const char* name, const char* value, char* error,
                             size_t errorSize) {
    for (PlayOutputMode mode : outputModes) {
        // The comparison is exact, so "DSP" or a shortened name is refused.
        if (strcmp(value, options_output_name(mode)) == 0) {
            options->output = mode;
            return optionsPlay;
        }
    }
    snprintf(error, errorSize, "%s takes auto, dsp, pulse, alsa or capture, not \"%s\"", name, value);
    return optionsUsage;
}

// Only the path is noted. The output mode is settled in options_check, once everything is read, so
// "-c x.wav -o dsp" and "-o dsp -c x.wav" are refused alike.
OptionsResult options_capture(PlayOptions* options, const char*, const char* value, char*, size_t) {
    options->capturePath = value;
    return optionsPlay;
}

OptionsResult options_spectrogram(PlayOptions* options, const char*, const char* value, char*, size_t) {
    options->spectrogramPath = value;
    return optionsPlay;
}

// The path is taken unchecked here; output_server tests it when the output is chosen.
OptionsResult options_server(PlayOptions* options, const char*, const char* value, char*, size_t) {
    options->serverPath = value;
    return optionsPlay;
}

// The order of the rows is the order in the usage text. The defaults named in the help texts are
// written by hand and must change together with options_defaults.
const OptionSpec optionSpecs[] = {
    {"-a", "--amplitude", "A", "amplitude 0..1 (default 0.98: the file's own level; 1.0 doubles it)",
     options_amplitude},
    {"-b", "--balance", "B", "balance 0 (right) .. 1 (left), default 0.5", options_balance},
    {"-p", "--pitch", "P", "pitch over 0.01 up to 100 (2.0: an octave up), default 1.0; not 0.98..1.01 but 1",
     options_pitch},
    {"-l", "--loop", nullptr, "loop every file (without --duration: until interrupted)", options_loop},
    {"-d", "--duration", "SECS", "drive the server this long instead of the longest file's duration",
     options_duration},
    {nullptr, "--pan-sweep", nullptr, "move the balance from 0.0 (right) to 1.0 (left) over the run",
     options_pan_sweep},
    {nullptr, "--later", "SECS:FILE",
     "register FILE SECS into the run, while the others play, and play it then", options_later},
    {nullptr, "--demo", nullptr, "play a built-in scene made with sox (about five seconds)", options_demo},
    {"-o", "--output", "MODE", "auto (default: the server's choice), dsp, pulse, alsa or capture",
     options_output},
    {"-c", "--capture", "FILE", "play into the device stand-in and write what was played to FILE (.wav)",
     options_capture},
    {"-s", "--spectrogram", "PNG", "draw a spectrogram of the capture (implies a capture)",
     options_spectrogram},
    {nullptr, "--server", "PATH", "the sound_server program to start", options_server},
    {nullptr, "--exact", nullptr, "the server plays the exact way (22050 Hz, blocks paced by the player)",
     options_exact},
    {nullptr, "--wait", "SECS", "how long to wait for the server to answer (default 5)", options_wait},
    {"-q", "--quiet", nullptr, "no progress line", options_quiet},
    {"-h", "--help", nullptr, "this text", options_help},
    {"-V", "--version", nullptr, "the version", options_version},
};

// The whole argument must match, so joined forms such as "-a0.5", "--amplitude=0.5" or "-lq" are
// not found and end as unknown options. The result points into the static table.
const OptionSpec* options_find(const char* arg) {
    for (const OptionSpec& spec : optionSpecs)
        if ((spec.shortName && strcmp(arg, spec.shortName) == 0) || strcmp(arg, spec.longName) == 0)
            return &spec;
    return nullptr;
}

// The limit counts the --later files too, as every file takes a slot. The record keeps the
// pointer, which is good for the whole run because argv is.
OptionsResult options_add_file(PlayOptions* options, const char* arg, char* error, size_t errorSize) {
    if (options->fileCount + options->laterCount == SOUND_SLOT_COUNT) {
        snprintf(error, errorSize, "at most %d files, one per slot", SOUND_SLOT_COUNT);
        return optionsUsage;
    }
    options->files[options->fileCount++] = arg;
    return optionsPlay;
}

// What the options say together: files or the demo, and an output that a capture does not contradict.
OptionsResult options_check(PlayOptions* options, char* error, size_t errorSize) {
    if (options->demo && options->fileCount + options->laterCount > 0) {
        snprintf(error, errorSize, "--demo plays its own scene and takes no files");
        return optionsUsage;
    }
    // Only the files that start with the run count here: a command line with nothing but --later
    // files is refused.
    if (!options->demo && options->fileCount == 0) {
        snprintf(error, errorSize, "no sound file given (or --demo)");
        return optionsUsage;
    }
    // Either path turns the run into a capture. An explicit "--output auto" looks the same as the
    // default and is turned too; dsp, pulse and alsa contradict it.
    if (options->capturePath || options->spectrogramPath) {
        if (options->output != outputAuto && options->output != outputCapture) {
            snprintf(error, errorSize, "--capture and --spectrogram play into the stand-in, not --output %s",
                     options_output_name(options->output));
            return optionsUsage;
        }
        options->output = outputCapture;
    }
    return optionsPlay;
}

}  // namespace

// The arrays are not touched: with both counts at 0 none of their entries is in use. options_parse
// calls this first, so what the caller had in the record is lost.
void options_defaults(PlayOptions* options) {
    options->amplitude = 0.98f;
    options->balance = 0.5f;
    options->pitch = 1.0f;
    options->loop = 0;
    options->panSweep = 0;
    options->duration = 0.0;
    options->demo = 0;
    options->quiet = 0;
    options->exact = 0;
    options->output = outputAuto;
    options->capturePath = nullptr;
    options->spectrogramPath = nullptr;
    options->serverPath = nullptr;
    options->readyTimeoutMs = 5000;
    options->fileCount = 0;
    options->laterCount = 0;
}

const char* options_output_name(PlayOutputMode mode) {
    // The switch has no default, so a compiler that warns about unhandled enumerators points out a
    // new mode. outputAuto leaves by the return below, which also catches a value outside the
    // enum.
    switch (mode) {
        case outputDsp:
            return "dsp";
        case outputPulse:
            return "pulse";
        case outputAlsa:
            return "alsa";
        case outputCapture:
            return "capture";
        case outputAuto:
            break;
    }
    return "auto";
}

void options_usage(FILE* out) {
    fputs(
        "usage: sound_play [options] FILE...\n"
        "       sound_play [options] --demo\n"
        "Plays sound files through sound_server, each in its own slot from 0 on.\n",
        out);
    for (const OptionSpec& spec : optionSpecs) {
        char names[64];
        // Four spaces stand in for "-a, " where there is no short name, so the long names line up.
        snprintf(names, sizeof names, "%s%s%s%s%s", spec.shortName ? spec.shortName : "    ",
                 spec.shortName ? ", " : "", spec.longName, spec.valueName ? " " : "",
                 spec.valueName ? spec.valueName : "");
        // The names are padded to 22 columns. The longest, such as "-s, --spectrogram PNG", take
        // 21 and leave one blank before the help; a longer one would push its help text out of
        // line.
        fprintf(out, "  %-22s%s\n", names, spec.help);
    }
}

// Arguments are handled from left to right, so the last of several values for one option wins, and
// the first one that fails or asks for help ends the parse. The record is usable only after
// optionsPlay.
OptionsResult options_parse(int argc, char** argv, PlayOptions* options, char* error, size_t errorSize) {
    options_defaults(options);
    error[0] = '\0';
    // Options and files may come in any order; after "--" everything is a file.
    bool onlyFiles = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        OptionsResult result = optionsPlay;
        // Only the first "--" is swallowed; a second one is taken as a file's name. In the next
        // test a lone "-" counts as a file as well.
        if (!onlyFiles && strcmp(arg, "--") == 0) {
            onlyFiles = true;
        } else if (onlyFiles || arg[0] != '-' || arg[1] == '\0') {
            result = options_add_file(options, arg, error, errorSize);
        } else if (const OptionSpec* spec = options_find(arg)) {
            const char* value = nullptr;
            if (spec->valueName) {
                if (i + 1 >= argc) {
                    snprintf(error, errorSize, "%s needs a value", arg);
                    return optionsUsage;
                }
                // The next argument is the value whatever it looks like: "-b -1" hands "-1" to the
                // range check, which refuses it, and "-c -q" names a capture file "-q". Advancing
                // i keeps the loop from reading it again.
                value = argv[++i];
            }
            // The handler gets the spelling the user typed, so its message says "-a" or
            // "--amplitude" accordingly.
            result = spec->apply(options, arg, value, error, errorSize);
        } else {
            snprintf(error, errorSize, "unknown option \"%s\"", arg);
            result = optionsUsage;
        }
        if (result != optionsPlay)
            return result;
    }
    // The options are checked against each other only now, because they may come in any order.
    return options_check(options, error, errorSize);
}
