// What a listener hears and feels, measured on one path for the sound server's two ways of playing and for a
// 3D audio library: a private sound daemon with a 48000 Hz null sink playing in real time, its monitor
// recorded, and the device stand-in's capture for the server. Run by hand: listener_bench [--runs N]
// [--ways exact,live,openal] [--scenes pan,...,cpu_still] [--no-standin] [--no-daemon]; docs/performance.md
// has what it measured.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture_measure.h"
#include "desktop_sound.h"
#include "dsp_standin_env.h"
#include "listener_measure.h"
#include "listener_players.h"
#include "listener_recorder.h"
#include "listener_scenes.h"
#include "listener_sounds.h"
#include "test_clock.h"
#include "test_support.h"

extern char** environ;

namespace {

// ---- The player: one process per way of playing, so that its processor time is its own ----------------

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

// An empty choice is every scene.
bool sceneChosen(const std::vector<std::string>& chosen, const std::string& scene) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), scene) != chosen.end();
}

// Arguments come in pairs of name and value, "--play" with its way being the first, and a name it
// does not know is passed over with its value. Results go to standard output for playLogOf,
// messages to standard error. A way that cannot be opened ends the player with 1; a scene that
// cannot load its sounds is only reported, and the next one follows.
int playerMain(const std::vector<std::string>& args) {
    std::string way, files, standin;
    std::vector<std::string> chosen;
    pid_t daemon = -1;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--play")
            way = args[i + 1];
        else if (args[i] == "--files")
            files = args[i + 1];
        else if (args[i] == "--daemon")
            daemon = static_cast<pid_t>(std::stol(args[i + 1]));
        else if (args[i] == "--standin")
            standin = args[i + 1];
        else if (args[i] == "--scenes")
            chosen = splitList(args[i + 1]);
    }
    std::string why;
    bool openal = way == "openal";
    // The 3D library is opened once and reset between scenes, while the sound server is opened and
    // closed around each scene below, which gives each scene a capture file of its own.
    if (openal) {
        if (!openalOpen(&why)) {
            fprintf(stderr, "openal: %s\n", why.c_str());
            return 1;
        }
        printf("rate %d\n", openalRate());
    }
    size_t count = standin.empty() ? kScenes.size() : kSpectralScenes;
    for (size_t i = 0; i < count; i++) {
        const std::string& scene = kScenes[i];
        if (!sceneChosen(chosen, scene))
            continue;
        bool played;
        if (openal) {
            Voices v = openalVoices();
            played = scenePlay(scene, v, files, daemon);
            openalReset();
        } else {
            std::string capture = standin.empty() ? "" : standin + "/" + scene + ".wav";
            if (!libraryOpen(way == "exact", capture, &why)) {
                fprintf(stderr, "%s: %s\n", way.c_str(), why.c_str());
                return 1;
            }
            Voices v = libraryVoices();
            played = scenePlay(scene, v, files, daemon);
            libraryClose();
        }
        if (!played)
            fprintf(stderr, "%s: scene %s could not load its sounds\n", way.c_str(), scene.c_str());
    }
    if (openal)
        openalClose();
    return 0;
}

// ---- What a player said -------------------------------------------------------------------------------

struct PlayLog {
    std::map<std::string, std::map<std::string, std::vector<int64_t>>> marks;  // scene, what: moments
    std::map<std::string, std::vector<double>> cpu;                            // client, server, daemon
    std::map<std::string, std::vector<std::string>> streams;
    std::map<std::string, std::vector<std::string>> threads;  // scene: "server|client name=s ..."
    int rate = 0;
};

// Each line starts with its kind and, except for "rate", the scene: "mark pan on 5000" adds 5000
// to marks["pan"]["on"]. Lines of another kind are ignored, so a player may print more than is
// read here.
PlayLog playLogOf(const std::string& text) {
    PlayLog log;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, scene;
        words >> kind >> scene;
        if (kind == "mark") {
            std::string what;
            long long ns = 0;
            words >> what >> ns;
            log.marks[scene][what].push_back(ns);
        } else if (kind == "cpu") {
            double a = -1, b = -1, c = -1;
            words >> a >> b >> c;
            log.cpu[scene] = {a, b, c};
        } else if (kind == "stream") {
            std::string rest;
            std::getline(words, rest);
            // getline leaves the blank after the scene's name at the front of rest; substr(1)
            // takes it off, and an empty rest must not be cut.
            log.streams[scene].push_back(rest.empty() ? rest : rest.substr(1));
        } else if (kind == "threads") {
            std::string rest;
            std::getline(words, rest);
            log.threads[scene].push_back(rest.empty() ? rest : rest.substr(1));
        } else if (kind == "rate") {
            // A rate line has no scene, so its number was read into that variable: "rate 48000"
            // leaves "48000" there.
            log.rate = std::atoi(scene.c_str());
        }
    }
    return log;
}

// The first moment of that name in the scene, or -1 when the player never reported it. Callers
// that turn the moment into a recording frame test for the -1 first.
int64_t markOf(const PlayLog& log, const std::string& scene, const std::string& what) {
    auto s = log.marks.find(scene);
    if (s == log.marks.end())
        return -1;
    auto w = s->second.find(what);
    return w == s->second.end() || w->second.empty() ? -1 : w->second.front();
}

// ---- One column of the table ---------------------------------------------------------------------------

struct Column {
    std::string name;
    bool played = false;
    std::string trouble;  // what went wrong, for the notes
    NonTone moving, still;
    GainStep step;
    double bandwidthHz = NAN, highReLowDb = NAN;
    // The index is the which of analyseLatency, and the table's three latency rows read it in the
    // same order.
    std::vector<double> latencyMs[3];  // step, switch_busy, switch_quiet
    std::vector<double> cpu[2];        // cpu_levels, cpu_still: client, server, daemon
    std::vector<std::string> stream;
    std::vector<std::string> threads;  // the processor scenes' time by thread
    int blockFrames = 0;               // where known: the block of the capture, to place the largest step
    int underruns = -1;                // through the stand-in: the gaps it logged in the spectral scenes
    double quietMs = NAN;              // the longest run of silence inside the moving and the still tone
};

// A scene's sound and where to look for its start in it.
struct SceneSound {
    Stereo s;
    size_t searchFrom = 0;
    bool found = false;
};

double secondsBetween(int64_t a, int64_t b) {
    return static_cast<double>(b - a) / 1e9;
}

// A negative length becomes 0, since a negative double has no defined conversion to size_t.
// Otherwise the result is cut to whole frames: 0.2 s at 48000 Hz gives 9600.
size_t framesOf(double seconds, int rate) {
    return seconds <= 0 ? 0 : static_cast<size_t>(seconds * rate);
}

// Measures one spectral scene and stores the result in the fields of c that belong to it. The
// windows are laid from the onset heard in the sound, not from the moment of the call, so the
// delay of the path does not shift them; the marks supply only the times between events. The onset
// must lie within 2 s of searchFrom, or the scene is noted as trouble and its fields stay
// unmeasured.
void analyseSpectral(Column* c, const std::string& scene, const SceneSound& sound, const PlayLog& log) {
    const Stereo& s = sound.s;
    long long onset =
        measureOnset(s.left, s.right, sound.searchFrom, sound.searchFrom + framesOf(2, s.rate), 0.02);
    if (onset < 0) {
        c->trouble += " nothing heard in " + scene + ";";
        return;
    }
    size_t start = static_cast<size_t>(onset);
    int64_t on = markOf(log, scene, "on");
    if (scene == "pan" || scene == "still") {
        int64_t begin = markOf(log, scene, "begin"), end = markOf(log, scene, "end");
        // The glide starts as long after the onset as "begin" came after "on". The window leaves
        // out its first 0.2 s and last 0.15 s, which keeps the switch-on and the end away from the
        // measure. In idealSound, with 0.6 s of hold and 3 s of glide, it runs from 0.8 s to 3.45
        // s after the onset.
        size_t glide = start + framesOf(secondsBetween(on, begin), s.rate);
        size_t from = glide + framesOf(0.2, s.rate);
        size_t to = glide + framesOf(secondsBetween(begin, end) - 0.15, s.rate);
        NonTone nt = measureNonTone(s, from, to);
        double quiet = static_cast<double>(longestQuiet(s, from, to, 0.005)) * 1000.0 / s.rate;
        // The worse of the two scenes is kept. The first one needs the isnan test because std::max
        // with NAN as its first argument returns NAN.
        c->quietMs = std::isnan(c->quietMs) ? quiet : std::max(c->quietMs, quiet);
        if (scene == "pan") {
            c->moving = nt;
            c->step = measureGainStep(s, from, to, kPanHz);
        } else {
            c->still = nt;
        }
    } else if (scene == "sweep") {
        // Starts 0.05 s before the onset so that the beginning of the sweep is inside, but not
        // before frame 0, where the unsigned subtraction would wrap.
        size_t from = start > framesOf(0.05, s.rate) ? start - framesOf(0.05, s.rate) : 0;
        c->bandwidthHz = measureBandwidth(s, from, start + framesOf(kSweepSeconds + 0.3, s.rate),
                                          soundSweep(), kSoundRate);
    } else if (scene == "tones") {
        // The low tone comes first, then a gap, then the high tone. Both windows keep 0.1 s clear
        // of the tone's start, and the high one also of its end, so the edges do not count. Taking
        // the difference of the two levels cancels any gain the path applies to both.
        double low =
            measureToneDb(s, start + framesOf(0.1, s.rate), start + framesOf(0.9, s.rate), kLowToneHz);
        double high =
            measureToneDb(s, start + framesOf(kToneSeconds + kToneGapSeconds + 0.1, s.rate),
                          start + framesOf(2 * kToneSeconds + kToneGapSeconds - 0.1, s.rate), kHighToneHz);
        c->highReLowDb = high - low;
    }
}

// Measures the time from each "event" mark of a scene to the cue's onset in the recording and
// appends it to latencyMs[which]. An event that had sound before it, or no onset within 400 ms,
// adds nothing, so the count shown by spread can be lower than the number of events.
void analyseLatency(Column* c, int which, const std::string& scene, TimedRecorder* r, const PlayLog& log) {
    auto s = log.marks.find(scene);
    if (s == log.marks.end() || s->second.count("event") == 0)
        return;
    const std::vector<int64_t>& events = s->second.at("event");
    // Only the first and last events are tested here, as they bound the piece of the recording
    // that is taken.
    int64_t first = recorderFrameAt(r, events.front()), last = recorderFrameAt(r, events.back());
    if (first < 0 || last < 0) {
        c->trouble += " " + scene + " outside the recording;";
        return;
    }
    // The piece runs from half a second before the first event to one second after the last. At
    // 48000 Hz the first event therefore lies at frame 24000 of it, which leaves room for the look
    // back of 40 ms.
    int64_t base = first - r->rate / 2;
    Stereo sound = recorderTake(r, base, last - base + r->rate);
    // Only the band of 400 Hz either side of the cue is searched, so that another sound playing at
    // the same time, as in the busy scene, does not pass for the cue unless it reaches into that
    // band.
    std::vector<double> left = measureBand(sound.left, sound.rate, kCueHz - 400, kCueHz + 400);
    std::vector<double> right = measureBand(sound.right, sound.rate, kCueHz - 400, kCueHz + 400);
    // The threshold follows the cue's own loudness in this recording, so ways that play at
    // different levels are judged alike. The 0.999 quantile stands in for the maximum, which a
    // single stray peak could raise.
    double level = 0.3 * measureQuantile(left, right, 0, left.size(), 0.999);
    size_t ms = static_cast<size_t>(sound.rate / 1000);
    for (int64_t e : events) {
        int64_t at = recorderFrameAt(r, e) - base;
        // Also drops an event without a frame, whose -1 less base is negative; call - 40 * ms
        // below must not wrap under zero.
        if (at < static_cast<int64_t>(40 * ms))
            continue;
        size_t call = static_cast<size_t>(at);
        // The cue must be silent before the call, else the event tells nothing.
        if (measureOnset(left, right, call - 40 * ms, call - 10 * ms, level) >= 0)
            continue;
        // The search begins 10 ms before the call, where the test for silence ended, which allows
        // for a small error in placing the mark; a latency can thus come out slightly negative. An
        // onset 1200 frames after the event at 48000 Hz is 25 ms.
        long long onset = measureOnset(left, right, call - 10 * ms, call + 400 * ms, level);
        if (onset >= 0)
            c->latencyMs[which].push_back(static_cast<double>(onset - at) * 1000.0 / sound.rate);
    }
}

// Copies the processor times in the order the table reads them, index 0 with changing levels and 1
// without. Thread lines of both scenes share one list, so each gets its scene's name in front. The
// stream description is taken from cpu_still alone.
void analyseCpu(Column* c, const PlayLog& log) {
    const char* const scenes[] = {"cpu_levels", "cpu_still"};
    for (int i = 0; i < 2; i++) {
        auto found = log.cpu.find(scenes[i]);
        if (found != log.cpu.end())
            c->cpu[i] = found->second;
        auto threads = log.threads.find(scenes[i]);
        if (threads != log.threads.end())
            for (const auto& line : threads->second)
                c->threads.push_back(std::string(scenes[i]) + " " + line);
    }
    auto stream = log.streams.find("cpu_still");
    if (stream != log.streams.end())
        c->stream = stream->second;
}

// ---- The measures' own floor: the scenes computed as an ideal player would play them -------------------

// 16-bit stereo at kSoundRate: what a player without steps, images or noise of its own would give.
Stereo idealSound(const std::string& scene, PlayLog* log) {
    const double lead = 0.5, hold = 0.6, glide = 3.0;
    auto at = [](double seconds) { return static_cast<int64_t>(seconds * 1e9); };
    log->marks[scene]["on"] = {at(lead)};
    log->marks[scene]["begin"] = {at(lead + hold)};
    log->marks[scene]["end"] = {at(lead + hold + glide)};
    std::vector<double> source;
    if (scene == "sweep")
        source = soundSweep();
    else if (scene == "tones")
        source = soundTonePair();
    else
        source = soundLoop(kPanHz);
    Stereo s;
    s.rate = kSoundRate;
    size_t lead0 = framesOf(lead, kSoundRate);
    // The gliding and still scenes loop their source for 0.6 + 3.0 + 0.4 = 4 s; the sweep and the
    // tone pair are played through once.
    size_t frames =
        scene == "pan" || scene == "still" ? framesOf(hold + glide + 0.4, kSoundRate) : source.size();
    s.left.assign(lead0 + frames + kSoundRate / 2, 0.0);
    s.right = s.left;
    // Rounds to whole 16-bit steps, so the floor includes the rounding noise that any 16-bit
    // player has. An input of 1.0 becomes 32767 / 32768 and stays in range.
    auto quantised = [](double v) { return std::lround(v * 32767) / 32768.0; };
    for (size_t i = 0; i < frames; i++) {
        double t = static_cast<double>(i) / kSoundRate, pan = 0;
        if (scene == "pan")
            pan = t < hold ? -1 : (t > hold + glide ? 1 : -1 + 2 * (t - hold) / glide);
        // Halfway through the glide, at t = 2.1 s, pan is -1 + 2 * 1.5 / 3 = 0 and the angle a
        // quarter of pi, so both channels get about 0.707. The squares of sine and cosine add up
        // to 1, which keeps the power constant. Scenes other than "pan" stay at this middle
        // position.
        double angle = (pan + 1) * M_PI / 4;  // equal power, left at -1
        double x = source[i % source.size()];
        s.left[lead0 + i] = quantised(x * std::cos(angle));
        s.right[lead0 + i] = quantised(x * std::sin(angle));
    }
    return s;
}

// ---- Running the players ----------------------------------------------------------------------------------

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not end the text with a zero, so the string is built from the length it
    // returns. A failure gives an empty path.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// An entry with "=" sets a variable and a bare name removes it. The caller's own preload and sound
// server are removed so that they do not reach the session's programs, and the 3D library is told
// to use the pulse driver; the daemon's own settings follow.
EnvChanges sessionChanges(const PulseDaemon& daemon) {
    EnvChanges changes = {"LD_PRELOAD", "PULSE_SERVER", "ALSOFT_DRIVERS=pulse"};
    changes.insert(changes.end(), daemon.env.begin(), daemon.env.end());
    return changes;
}

// The whole environment of a program of the session (for the recorder, started without the runner).
std::vector<std::string> sessionEnvironment(const PulseDaemon& daemon) {
    std::vector<std::string> env;
    EnvChanges changes = sessionChanges(daemon);
    for (char** e = environ; *e; e++) {
        // Names are compared up to the "=", and a bare name counts whole. An inherited
        // "LD_PRELOAD=x.so" thus matches the bare "LD_PRELOAD" and is left out, and the loop below
        // adds nothing in its place.
        std::string entry(*e), name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : changes)
            changed = changed || c.substr(0, c.find('=')) == name;
        if (!changed)
            env.push_back(entry);
    }
    for (const auto& c : changes)
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    return env;
}

// Runs one player to its end and parses what it printed. The log is filled even when the player
// fails. why can hold text after a success too, namely the player's messages, so callers must look
// at it apart from the result.
bool runPlayer(const std::string& way, const std::string& files, const PulseDaemon& daemon, pid_t daemonPid,
               const std::string& standin, const std::vector<std::string>& chosen, PlayLog* log,
               std::string* why) {
    // "--play" has to be the first argument, since main tests only that one, and playerMain
    // expects each later name to be followed by its value.
    std::vector<std::string> argv = {
        selfPath(), "--play", way, "--files", files, "--daemon", std::to_string(daemonPid)};
    if (!chosen.empty()) {
        std::string list;
        for (const auto& scene : chosen)
            list += (list.empty() ? "" : ",") + scene;
        argv.push_back("--scenes");
        argv.push_back(list);
    }
    if (!standin.empty()) {
        argv.push_back("--standin");
        argv.push_back(standin);
    }
    ProgramRun run{argv[0], argv, sessionChanges(daemon)};
    // Standard output is parsed line by line, so the player's messages must not be mixed into it.
    run.separateStderr = true;
    // 900000 ms is 15 minutes, and it has to cover all the scenes of one way, as they run in a
    // single process.
    run.timeoutMs = 900000;
    ProgramResult result = runProgram(run);
    *log = playLogOf(result.output);
    if (result.status != 0) {
        *why = "player " + way + " ended with status " + std::to_string(result.status) + ": " + result.err;
        return false;
    }
    if (!result.err.empty())
        *why = result.err;
    return true;
}

// ---- The table
// ----------------------------------------------------------------------------------------------

std::string fixed(double v, int decimals) {
    if (std::isnan(v))
        return "-";
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Takes its values by copy because it sorts them. An even count takes the mean of the middle two:
// 12, 30, 18 and 20 give "12.0/19.0/30.0 (4)".
std::string spread(std::vector<double> v) {
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return fixed(v.front(), 1) + "/" + fixed(median, 1) + "/" + fixed(v.back(), 1) + " (" +
           std::to_string(v.size()) + ")";
}

// The three values are client, server and daemon. Client 1.5 and server 2.25 print as
// "2.25+1.50=3.75", the server first. A negative server time means there is no separate server, so
// the process's own time stands alone.
std::string cpuCell(const std::vector<double>& v, bool daemonOnly) {
    if (v.size() != 3)
        return "-";
    if (daemonOnly)
        return fixed(v[2], 2);
    if (v[1] < 0)
        return fixed(v[0], 2);
    return fixed(v[1], 2) + "+" + fixed(v[0], 2) + "=" + fixed(v[0] + v[1], 2);
}

void printTable(const std::vector<Column>& columns) {
    // Each row is a label and a function that turns a column into its cell. A label that starts
    // with two blanks belongs to the row above it. The tests of c.played keep columns whose player
    // failed from showing the starting values of their results.
    std::vector<std::pair<std::string, std::function<std::string(const Column&)>>> rows = {
        {"non-tone energy, tone moving (dB re tone)", [](const Column& c) { return fixed(c.moving.db, 1); }},
        {"  strongest period of it (Hz, dB over median)",
         [](const Column& c) {
             return c.played ? fixed(c.moving.burstHz, 1) + " Hz " + fixed(c.moving.burstDb, 0) + " dB" : "-";
         }},
        {"  its loudest 0.5 ms re the still tone's (dB)",
         [](const Column& c) { return c.played ? fixed(c.moving.peakDb - c.still.meanDb, 1) : "-"; }},
        {"  its strongest line (Hz)",
         [](const Column& c) { return c.played ? fixed(c.moving.loudestHz, 0) : "-"; }},
        {"non-tone energy, tone still (dB re tone)", [](const Column& c) { return fixed(c.still.db, 1); }},
        {"  its strongest line (Hz)",
         [](const Column& c) { return c.played ? fixed(c.still.loudestHz, 0) : "-"; }},
        {"largest level step, 2 ms to 2 ms (dB)", [](const Column& c) { return fixed(c.step.db, 2); }},
        {"  at capture frame mod block",
         [](const Column& c) {
             // Shows where in a block the step fell: frame 10245 with blocks of 1024 gives "5 of
             // 1024", just after a block's start. Without a known block size the position tells
             // nothing.
             return c.blockFrames > 0 && c.played
                        ? std::to_string(c.step.frame % static_cast<size_t>(c.blockFrames)) + " of " +
                              std::to_string(c.blockFrames)
                        : "-";
         }},
        {"longest silence inside the tone, moving or still (ms)",
         [](const Column& c) { return fixed(c.quietMs, 1); }},
        {"device stand-in: underruns in these scenes",
         [](const Column& c) { return c.underruns < 0 ? std::string("-") : std::to_string(c.underruns); }},
        {"highest frequency within 3 dB (kHz)",
         [](const Column& c) { return fixed(c.bandwidthHz / 1000, 2); }},
        {"15 kHz tone re 5 kHz tone (dB)",
         [](const Column& c) {
             // Below -90 dB only the bound is given. NAN fails this comparison and so reaches
             // fixed, which prints "-".
             return c.highReLowDb < -90 ? std::string("< -90") : fixed(c.highReLowDb, 1);
         }},
        {"level 0 -> full, ms (min/median/max)", [](const Column& c) { return spread(c.latencyMs[0]); }},
        {"switch-on, another playing, ms", [](const Column& c) { return spread(c.latencyMs[1]); }},
        {"switch-on, nothing playing, ms", [](const Column& c) { return spread(c.latencyMs[2]); }},
        {"cpu 20 s, 32 sources, levels 100 Hz (s)", [](const Column& c) { return cpuCell(c.cpu[0], false); }},
        {"  the sound daemon meanwhile (s)", [](const Column& c) { return cpuCell(c.cpu[0], true); }},
        {"cpu 20 s, 32 sources, no level changes (s)",
         [](const Column& c) { return cpuCell(c.cpu[1], false); }},
        {"  the sound daemon meanwhile (s)", [](const Column& c) { return cpuCell(c.cpu[1], true); }},
    };
    const int first = 46, width = 22;
    printf("%-*s", first, "measure");
    for (const auto& c : columns)
        printf(" | %-*s", width, c.name.c_str());
    printf("\n");
    for (const auto& row : rows) {
        printf("%-*s", first, row.first.c_str());
        for (const auto& c : columns)
            printf(" | %-*s", width, row.second(c).c_str());
        printf("\n");
    }
    for (const auto& c : columns) {
        for (const auto& line : c.stream)
            printf("%s stream: %s\n", c.name.c_str(), line.c_str());
        for (const auto& line : c.threads)
            printf("%s threads: %s\n", c.name.c_str(), line.c_str());
        if (!c.trouble.empty())
            printf("%s:%s\n", c.name.c_str(), c.trouble.c_str());
    }
    printf(
        "cpu: server + client = sum for the sound server, the process for the library; server time from "
        "/proc, client's from getrusage, over the same 20 s\n");
    // Brings each run's table out as soon as it is complete, also when the output goes to a pipe
    // or a file and is buffered.
    fflush(stdout);
}

// Writes the sound files once, then for each run plays all the ways, analyses them and prints a
// table. Returns 2 for a wrong argument and 1 when the files cannot be written or the recorder
// does not start; a player that fails only leaves a note in its column.
int benchMain(const std::vector<std::string>& args) {
    int runs = 1;
    std::vector<std::string> ways = {"exact", "live", "openal"};
    std::vector<std::string> chosen;
    bool standin = true, daemonPath = true;
    for (size_t i = 0; i < args.size(); i++) {
        // An option that lacks its value fails the size test and falls through to the usage text.
        // A count that is not a number, or is below 1, becomes one run.
        if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, std::atoi(args[++i].c_str()));
        else if (args[i] == "--ways" && i + 1 < args.size())
            ways = splitList(args[++i]);
        else if (args[i] == "--scenes" && i + 1 < args.size())
            chosen = splitList(args[++i]);
        else if (args[i] == "--no-standin")
            standin = false;
        else if (args[i] == "--no-daemon")
            daemonPath = false;
        else {
            fprintf(
                stderr,
                "usage: listener_bench [--runs N] [--ways exact,live,openal] [--scenes pan,...,cpu_still] "
                "[--no-standin] [--no-daemon]\n");
            return 2;
        }
    }
    TempDir files;
    if (!sceneWriteFiles(files.path)) {
        fprintf(stderr, "listener_bench: cannot write the sound files into %s\n", files.path.c_str());
        return 1;
    }
    PulseDaemon daemon;
    daemon.sinkRate = 48000;
    std::string why;
    if (daemonPath && !daemon.start(&why)) {
        fprintf(stderr, "listener_bench: no private sound daemon (%s); only the stand-in is heard\n",
                why.c_str());
        daemonPath = false;
    }
    // The player gets this to measure the daemon's processor time; -1 says that there is none.
    pid_t daemonPid = daemonPath ? daemon.programs.front()->pid : -1;
    for (int run = 1; run <= runs; run++) {
        std::vector<Column> columns;
        if (daemonPath) {
            TimedRecorder recorder;
            if (!recorderStart(&recorder, sessionEnvironment(daemon), &why)) {
                fprintf(stderr, "listener_bench: %s\n", why.c_str());
                return 1;
            }
            // The monitor records nothing for about the first 2 s of a recorder.
            sleepMs(3000);
            // logs and columns grow together, one entry per way, because the analysis after the
            // recording pairs them by index.
            std::vector<PlayLog> logs;
            for (const auto& way : ways) {
                PlayLog log;
                Column c;
                c.name = way + " (daemon)";
                fprintf(stderr, "listener_bench: run %d, %s through the sound daemon\n", run, way.c_str());
                std::string trouble;
                c.played = runPlayer(way, files.path, daemon, daemonPid, "", chosen, &log, &trouble);
                if (!trouble.empty())
                    c.trouble += " " + trouble;
                // The library's rate is known only once its player has reported it; whole
                // thousands are shown, so 44100 becomes "44k".
                if (way == "openal" && log.rate > 0)
                    c.name = "openal " + std::to_string(log.rate / 1000) + "k (daemon)";
                columns.push_back(c);
                logs.push_back(log);
            }
            // Leaves half a second of recording after the last player before the recorder is
            // stopped.
            sleepMs(500);
            recorderStop(&recorder);
            printf("recording: %zu s; its pieces came up to %.1f ms (95 %%) after the earliest\n",
                   recorder.samples.size() / 2 / static_cast<size_t>(recorder.rate),
                   recorderSpreadMs(&recorder));
            for (size_t i = 0; i < columns.size(); i++) {
                Column& c = columns[i];
                const PlayLog& log = logs[i];
                if (!c.played)
                    continue;
                for (int k = 0; k < kSpectralScenes; k++) {
                    const std::string& scene = kScenes[k];
                    if (!sceneChosen(chosen, scene))
                        continue;
                    int64_t on = markOf(log, scene, "on");
                    int64_t at = on < 0 ? -1 : recorderFrameAt(&recorder, on);
                    if (at < 0) {
                        c.trouble += " " + scene + " outside the recording;";
                        continue;
                    }
                    SceneSound sound;
                    // Takes 12 s from one second before the "on" mark, or from the recording's
                    // start if that is nearer. The onset search begins 0.05 s before the mark:
                    // with the mark at frame 480000 and 48000 Hz, base is 432000 and searchFrom
                    // 48000 - 2400 = 45600. Starting there keeps the end of the scene before from
                    // being taken for this one's onset.
                    int64_t base = std::max<int64_t>(0, at - recorder.rate);
                    sound.s = recorderTake(&recorder, base, 12 * recorder.rate);
                    sound.searchFrom = static_cast<size_t>(at - base) - framesOf(0.05, recorder.rate);
                    analyseSpectral(&c, scene, sound, log);
                }
                analyseLatency(&c, 0, "step", &recorder, log);
                analyseLatency(&c, 1, "switch_busy", &recorder, log);
                analyseLatency(&c, 2, "switch_quiet", &recorder, log);
                analyseCpu(&c, log);
            }
        }
        if (standin) {
            for (const auto& way : ways) {
                if (way == "openal")
                    continue;
                // Deleted at the end of this way's turn, so the captures and their logs have to be
                // read inside the loop.
                TempDir captures;
                PlayLog log;
                Column c;
                c.name = way + " (stand-in)";
                fprintf(stderr, "listener_bench: run %d, %s through the device stand-in\n", run, way.c_str());
                std::string trouble;
                c.played =
                    runPlayer(way, files.path, daemon, daemonPid, captures.path, chosen, &log, &trouble);
                if (!trouble.empty())
                    c.trouble += " " + trouble;
                for (int k = 0; c.played && k < kSpectralScenes; k++) {
                    if (!sceneChosen(chosen, kScenes[k]))
                        continue;
                    // searchFrom stays 0 here: the capture belongs to this scene alone, so there
                    // is no earlier sound to step over.
                    SceneSound sound;
                    sound.s = loadCapture(captures.file(kScenes[k] + ".wav"));
                    if (sound.s.left.empty()) {
                        c.trouble += " no capture of " + kScenes[k] + ";";
                        continue;
                    }
                    std::vector<DspUnderrun> gaps =
                        dspStandinUnderruns(captures.file(kScenes[k] + ".wav.log"));
                    // Turns the -1 of "not looked at" into a count with the first capture: two
                    // gaps and then one give 2 and 3, and a capture without gaps gives 0 instead
                    // of "-".
                    c.underruns = std::max(c.underruns, 0) + static_cast<int>(gaps.size());
                    for (const auto& gap : gaps)
                        c.trouble += " " + kScenes[k] + ": the device stood empty " + std::to_string(gap.ms) +
                                     " ms before capture frame " + std::to_string(gap.frame) + ";";
                    // The exact way writes 1024-frame blocks; the live way 256 frames at 48 kHz.
                    c.blockFrames = way == "exact" ? 1024 : sound.s.rate * 256 / 48000;
                    analyseSpectral(&c, kScenes[k], sound, log);
                }
                columns.push_back(c);
            }
        }
        Column ideal;
        ideal.name = "ideal (computed)";
        ideal.played = true;
        // Computes all the spectral scenes whatever --scenes chose, so the floor is complete in
        // each table.
        for (int k = 0; k < kSpectralScenes; k++) {
            PlayLog log;
            SceneSound sound;
            sound.s = idealSound(kScenes[k], &log);
            analyseSpectral(&ideal, kScenes[k], sound, log);
        }
        columns.push_back(ideal);
        printf("listener_bench run %d of %d\n", run, runs);
        printTable(columns);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Only the first argument decides between the two roles, and runPlayer puts it there.
    if (!args.empty() && args[0] == "--play")
        return playerMain(args);
    return benchMain(args);
}
