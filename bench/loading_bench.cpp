// Loading a world, seen from the caller, in both ways of playing through the device stand-in: the time from
// a registration's call to its answer (after which the sound can be switched on and is heard as soon as the
// device plays the next block) for a 1 s WAV, a 4-minute MP3, a 10-minute FLAC and a 3-minute MIDI file, in
// the live way also from the call to the sound's first sample heard, and the time until 30 sounds of a world
// (a mix of formats, two of them minutes long) are all answered: all started at once (the live way takes them
// side by side), or one after the other. Run by hand: loading_bench [-r repetitions] [-s server] (another
// build's server, to compare two builds).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "dsp_standin_env.h"
#include "midi_writer.h"
#include "sound_client.h"

namespace {

double nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

void sleepMs(double ms) {
    timespec ts{static_cast<time_t>(ms / 1000),
                static_cast<long>(static_cast<long long>(ms * 1e6) % 1000000000)};
    nanosleep(&ts, nullptr);
}

bool run(const std::string& line) {
    return system((line + " 2>/dev/null").c_str()) == 0;
}

// A MIDI file of notes, one a beat at 120 beats a minute, seconds long.
bool writeMidi(const std::string& path, int seconds) {
    std::vector<MidiNote> notes;
    for (int i = 0; i < seconds * 2; i++)
        notes.push_back({0, i % 8, 60 + i % 12, i * 0.5, 0.4});
    std::string bytes = midiFile(notes);
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

struct World {
    std::string dir;
    std::vector<std::string> single;  // the four files timed one by one
    std::vector<std::string> sounds;  // the 30 of the world
};

bool makeWorld(World* w) {
    const std::string& d = w->dir;
    std::string sox = "sox -n -r 44100 -c 2 ";
    bool ok = run(sox + "-b 16 " + d + "/short.wav synth 1 sine 440 gain -6") &&
              run(sox + d + "/long.mp3 synth 240 sine 550 gain -6") &&
              run(sox + d + "/long.flac synth 600 sine 330 gain -6") && writeMidi(d + "/long.mid", 180);
    w->single = {d + "/short.wav", d + "/long.mp3", d + "/long.flac", d + "/long.mid"};
    // 10 WAV, 6 Ogg Vorbis, 6 FLAC, 3 Opus, 3 MIDI of 2 to 12 s, and the two long ones among the first.
    for (int i = 0; ok && i < 10; i++) {
        std::string file = d + "/w" + std::to_string(i) + ".wav";
        ok = run(sox + "-b 16 " + file + " synth " + std::to_string(2 + i) + " sine " +
                 std::to_string(200 + 20 * i));
        w->sounds.push_back(file);
    }
    for (int i = 0; ok && i < 6; i++) {
        std::string ogg = d + "/o" + std::to_string(i) + ".ogg",
                    flac = d + "/f" + std::to_string(i) + ".flac";
        ok = run(sox + ogg + " synth " + std::to_string(3 + i) + " sine 500") &&
             run(sox + flac + " synth " + std::to_string(4 + i) + " sine 600");
        w->sounds.push_back(ogg);
        w->sounds.push_back(flac);
    }
    for (int i = 0; ok && i < 3; i++) {
        std::string wav = d + "/p" + std::to_string(i) + ".wav",
                    opus = d + "/p" + std::to_string(i) + ".opus",
                    midi = d + "/m" + std::to_string(i) + ".mid";
        ok = run("sox -n -r 48000 -c 2 -b 16 " + wav + " synth " + std::to_string(3 * (i + 1)) +
                 " sine 700") &&
             run("opusenc --quiet " + wav + " " + opus) && writeMidi(midi, 4 * (i + 1));
        w->sounds.push_back(opus);
        w->sounds.push_back(midi);
    }
    w->sounds.insert(w->sounds.begin() + 1, d + "/long.mp3");
    w->sounds.insert(w->sounds.begin() + 4, d + "/long.flac");
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What the stand-in took, as the server's device: the capture that grows with each write and the log of its
// underruns. The device plays in real time from its first write and stands still while empty, so frame F of
// the capture is heard at the first write's moment + F / rate + the underruns before F.
struct Heard {
    std::string capture, log;
    std::atomic<double> firstWriteMs{-1};
    std::thread watcher;
};

// Watches the capture from before the server starts until it first grows past its header: the moment of the
// device's first write, to within the 0.1 ms between looks.
void heardWatch(Heard* heard) {
    double until = nowMs() + 15000;
    while (nowMs() < until) {
        struct stat st;
        if (stat(heard->capture.c_str(), &st) == 0 && st.st_size > 44) {
            heard->firstWriteMs = nowMs();
            return;
        }
        sleepMs(0.1);
    }
}

// The capture's size in frames now (16-bit stereo after a 44-byte header).
long long heardFrames(const Heard& heard) {
    struct stat st;
    return stat(heard.capture.c_str(), &st) == 0 && st.st_size > 44 ? (st.st_size - 44) / 4 : 0;
}

// The first frame from frame on with a sample other than 0, waiting up to waitMs for it; -1 when none came.
long long heardFirstSound(const Heard& heard, long long frame, double waitMs) {
    int fd = open(heard.capture.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    double until = nowMs() + waitMs;
    std::vector<int16_t> samples;
    long long found = -1;
    while (found < 0 && nowMs() < until) {
        long long now = heardFrames(heard);
        if (now <= frame) {
            sleepMs(0.2);
            continue;
        }
        samples.resize(static_cast<size_t>(now - frame) * 2);
        ssize_t got = pread(fd, samples.data(), samples.size() * 2, 44 + frame * 4);
        long long frames = got > 0 ? got / 4 : 0;
        for (long long i = 0; found < 0 && i < frames; i++)
            if (samples[static_cast<size_t>(2 * i)] != 0 || samples[static_cast<size_t>(2 * i + 1)] != 0)
                found = frame + i;
        frame += frames;
    }
    close(fd);
    return found;
}

// When frame of the capture was heard, on the monotonic clock; the capture's own rate from its header.
double heardAtMs(const Heard& heard, long long frame) {
    int rate = 0;
    FILE* file = fopen(heard.capture.c_str(), "rb");
    unsigned char header[28];
    if (file && fread(header, 1, sizeof header, file) == sizeof header)
        rate = header[24] | (header[25] << 8) | (header[26] << 16) | (header[27] << 24);
    if (file)
        fclose(file);
    if (rate <= 0 || heard.firstWriteMs < 0)
        return -1;
    double gaps = 0;
    for (const DspUnderrun& u : dspStandinUnderruns(heard.log))
        if (u.frame <= frame)
            gaps += static_cast<double>(u.ms);
    return heard.firstWriteMs + static_cast<double>(frame) * 1000.0 / rate + gaps;
}

const char* serverPath = LOADING_SERVER_PATH;

bool openServer(SoundClient* client, int exact, const std::string& dir, Heard* heard) {
    std::string output = dir + (exact ? "/exact.out" : "/live.out");
    std::vector<std::string> entries = dspStandinEnv(heard ? heard->capture : "", heard ? heard->log : "");
    std::vector<const char*> env;
    for (const std::string& entry : entries)
        env.push_back(entry.c_str());
    env.push_back(nullptr);
    SoundClientStart start{serverPath, nullptr, env.data(), output.c_str(), exact};
    client_init(client);
    if (heard) {
        unlink(heard->capture.c_str());
        unlink(heard->log.c_str());
        heard->firstWriteMs = -1;
        heard->watcher = std::thread(heardWatch, heard);
    }
    bool opened = client_open(client, &start, 10000) == 0;
    if (heard)
        heard->watcher.join();
    return opened;
}

// Milliseconds from the call to the answer of one registration into slot; with heard, the sound is then
// switched on and *heardMs is the time from the call to its first sample heard (-1 when it was not heard
// within 5 s), after which it is switched off again.
double timeOne(SoundClient* client, int slot, const std::string& file, const Heard* heard = nullptr,
               double* heardMs = nullptr) {
    long long before = heard ? heardFrames(*heard) : 0;
    double from = nowMs();
    if (client_register(client, slot, file.c_str(), 0, 1.0f, 60000, nullptr) != SOUND_OK)
        return -1;
    double answered = nowMs() - from;
    if (heard && heardMs) {
        client_set_amplitude(client, slot, 0.5f, 0.5f);
        client_switch(client, slot, 1);
        long long frame = heardFirstSound(*heard, before, 5000);
        *heardMs = frame < 0 ? -1 : heardAtMs(*heard, frame) - from;
        client_switch(client, slot, 0);
    }
    return answered;
}

// Milliseconds until every sound of the world is answered: all started at once and polled, or one after
// the other.
double timeWorld(SoundClient* client, const World& w, int firstSlot, bool together) {
    double from = nowMs();
    if (!together) {
        for (size_t i = 0; i < w.sounds.size(); i++)
            if (timeOne(client, firstSlot + static_cast<int>(i), w.sounds[i]) < 0)
                return -1;
        return nowMs() - from;
    }
    std::vector<SoundClientRegistration> registrations(w.sounds.size());
    for (size_t i = 0; i < w.sounds.size(); i++)
        if (client_register_start(client, &registrations[i], firstSlot + static_cast<int>(i),
                                  w.sounds[i].c_str(), 0, 1.0f) != SOUND_OK)
            return -1;
    for (size_t left = w.sounds.size(); left > 0;) {
        left = 0;
        for (SoundClientRegistration& r : registrations) {
            int result = r.result == SOUND_PENDING ? client_register_poll(client, &r) : r.result;
            if (result == SOUND_PENDING)
                left++;
            else if (result != SOUND_OK)
                return -1;
        }
        if (nowMs() - from > 120000)
            return -1;
        sleepMs(1);
    }
    return nowMs() - from;
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-r") == 0)
            repetitions = std::max(1, atoi(argv[i + 1]));
        else if (strcmp(argv[i], "-s") == 0)
            serverPath = argv[i + 1];
    }
    char dir[] = "/tmp/loading_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    World world;
    world.dir = dir;
    if (!makeWorld(&world)) {
        fprintf(stderr, "the sound files could not be made (sox with MP3, opusenc)\n");
        return 1;
    }
    const char* names[] = {"1 s WAV", "4 min MP3", "10 min FLAC", "3 min MIDI"};
    printf("| way | %s | %s | %s | %s | 30 sounds at once | 30 one after the other |\n", names[0], names[1],
           names[2], names[3]);
    printf("|---|---|---|---|---|---|---|\n");
    std::vector<std::vector<double>> heardTimes(world.single.size());
    Heard heard;
    heard.capture = world.dir + "/live-capture.wav";
    heard.log = world.dir + "/live-capture.log";
    for (int exact = 1; exact >= 0; exact--) {
        std::vector<std::vector<double>> single(world.single.size());
        std::vector<double> together, oneByOne;
        for (int r = 0; r < repetitions; r++) {
            SoundClient client;
            // The live way plays by itself: what it plays is heard through the stand-in's capture.
            Heard* listen = exact ? nullptr : &heard;
            if (!openServer(&client, exact, world.dir, listen)) {
                fprintf(stderr, "server: %s\n", client.error);
                return 1;
            }
            for (size_t i = 0; i < world.single.size(); i++) {
                double heardMs = -1;
                single[i].push_back(timeOne(&client, static_cast<int>(i), world.single[i], listen, &heardMs));
                if (listen)
                    heardTimes[i].push_back(heardMs);
                // The long conversion goes on in the live way; the next file is timed beside it.
                sleepMs(200);
            }
            // Each world into slots of its own, after the long conversions before it have ended.
            sleepMs(4000);
            together.push_back(timeWorld(&client, world, 10, !exact));
            sleepMs(4000);
            oneByOne.push_back(timeWorld(&client, world, 50, false));
            client_close(&client);
        }
        printf("| %s |", exact ? "exact" : "live");
        for (const std::vector<double>& times : single)
            printf(" %.0f ms (%.0f..%.0f) |", median(times), *std::min_element(times.begin(), times.end()),
                   *std::max_element(times.begin(), times.end()));
        printf(" %s%.0f ms |", exact ? "(one at a time) " : "", median(together));
        printf(" %.0f ms |\n", median(oneByOne));
        fflush(stdout);
    }
    printf("\n| way | call to first sample heard: %s | %s | %s | %s |\n|---|---|---|---|---|\n| live |",
           names[0], names[1], names[2], names[3]);
    for (const std::vector<double>& times : heardTimes) {
        if (std::find(times.begin(), times.end(), -1.0) != times.end())
            printf(" not heard in %d of %zu |",
                   static_cast<int>(std::count(times.begin(), times.end(), -1.0)), times.size());
        else
            printf(" %.0f ms (%.0f..%.0f) |", median(times), *std::min_element(times.begin(), times.end()),
                   *std::max_element(times.begin(), times.end()));
    }
    printf("\n");
    std::string clean = "rm -rf " + world.dir;
    return system(clean.c_str()) == 0 ? 0 : 1;
}
