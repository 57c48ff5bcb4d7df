// Builds sound_play's tracks from the files on the command line or from the built-in demo scene.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "player_scene.h"
#include "player_tools.h"

namespace {

void scene_track_defaults(PlayTrack* track, const PlayOptions* options, int slot) {
    track->slot = slot;
    track->amplitude = options->amplitude;
    track->balance = options->panSweep ? 0.0f : options->balance;
    track->balanceEnd = options->panSweep ? 1.0f : options->balance;
    track->pitch = options->pitch;
    track->loop = options->loop;
    track->starts[0] = 0.0;
    track->startCount = 1;
    track->duration = 0.0;
    track->usable = 0;
    track->started = 0;
    track->switchedOff = 0;
    track->registerAt = -1.0;
    track->registered = 0;
}

// The built-in scene's sounds. Levels leave headroom: the three add up without clipping at amplitude 0.98
// (unity gain).
struct DemoSound {
    const char* name;
    const char* synth[16];  // sox arguments after the output file
    float balance, balanceEnd, pitch;
    int loop;
    double starts[sceneMaxStarts];
    int startCount;
    double registerAt;  // < 0: before the run
};

const DemoSound demoSounds[] = {
    // A low two-note hum of one second that loops under the whole scene.
    {"hum.wav",
     {"synth", "1.0", "sine", "220", "sine", "330", "gain", "-20", nullptr},
     0.5f,
     0.5f,
     1.0f,
     1,
     {0.0},
     1,
     -1.0},
    // A steady tone that travels from the right speaker to the left.
    {"glide.wav",
     {"synth", "5.0", "sine", "880", "gain", "-14", "fade", "t", "0.02", "5.0", "0.1", nullptr},
     0.0f,
     1.0f,
     1.0f,
     0,
     {0.0},
     1,
     -1.0},
    // A plucked note with its natural decay, played an octave up (2.6 s of file in 1.3 s), struck three
    // times.
    {"pluck.wav",
     {"synth", "2.6", "pluck", "392", "gain", "-8", nullptr},
     0.5f,
     0.5f,
     2.0f,
     0,
     {0.4, 2.2, 3.6},
     3,
     -1.0},
    // A chime that dies away, registered while the others play, as a browser loads a sound the scene
    // reaches only later; it sounds once the server has converted it.
    {"chime.wav",
     {"synth", "1.5", "sine", "1200", "gain", "-14", "fade", "q", "0.01", "1.5", "1.4", nullptr},
     0.5f,
     0.5f,
     1.0f,
     0,
     {0.0},
     1,
     2.8},
};

int scene_make_sound(const DemoSound& sound, const char* path, char* error, size_t errorSize) {
    const char* const format[] = {"sox", "-n", "-r", "22050", "-c", "1", "-b", "16"};
    const char* argv[32];
    int n = 0;
    for (const char* word : format)
        argv[n++] = word;
    argv[n++] = path;
    for (int i = 0; sound.synth[i]; i++)
        argv[n++] = sound.synth[i];
    argv[n] = nullptr;
    return tools_run(argv, nullptr, error, errorSize);
}

}  // namespace

int scene_from_files(const PlayOptions* options, PlayScene* scene, char* error, size_t errorSize) {
    scene->count = 0;
    scene->length = 0.0;
    // Every file is checked before anything is sent, so a typo costs no server start.
    int total = options->fileCount + options->laterCount;
    for (int i = 0; i < total; i++) {
        const char* path =
            i < options->fileCount ? options->files[i] : options->later[i - options->fileCount];
        if (access(path, R_OK) != 0) {
            snprintf(error, errorSize, "cannot read %s: %s", path, strerror(errno));
            return -1;
        }
    }
    for (int i = 0; i < total; i++) {
        PlayTrack* track = &scene->tracks[i];
        bool later = i >= options->fileCount;
        snprintf(track->path, sizeof track->path, "%s",
                 later ? options->later[i - options->fileCount] : options->files[i]);
        scene_track_defaults(track, options, i);
        if (later)
            track->registerAt = options->laterAt[i - options->fileCount];
        scene->count++;
    }
    return 0;
}

int scene_make_demo(const char* workDir, PlayScene* scene, char* error, size_t errorSize) {
    scene->count = 0;
    scene->length = 5.0;
    for (const DemoSound& sound : demoSounds) {
        int slot = scene->count;
        PlayTrack* track = &scene->tracks[slot];
        snprintf(track->path, sizeof track->path, "%s/%s", workDir, sound.name);
        if (scene_make_sound(sound, track->path, error, errorSize) != 0)
            return -1;
        track->slot = slot;
        track->amplitude = 0.98f;
        track->balance = sound.balance;
        track->balanceEnd = sound.balanceEnd;
        track->pitch = sound.pitch;
        track->loop = sound.loop;
        track->startCount = sound.startCount;
        for (int i = 0; i < sound.startCount; i++)
            track->starts[i] = sound.starts[i];
        track->duration = 0.0;
        track->usable = 0;
        track->started = 0;
        track->switchedOff = 0;
        track->registerAt = sound.registerAt;
        track->registered = 0;
        scene->count = slot + 1;
    }
    return 0;
}

double scene_length(const PlayScene* scene, double durationOption) {
    if (durationOption > 0)
        return durationOption;
    if (scene->length > 0)
        return scene->length;
    double length = 0.0;
    for (int i = 0; i < scene->count; i++) {
        const PlayTrack* track = &scene->tracks[i];
        if (!track->usable || track->loop)
            continue;
        double end = track->starts[track->startCount - 1] + track->duration;
        if (end > length)
            length = end;
    }
    return length;
}

float scene_balance(const PlayTrack* track, double elapsed, double length) {
    if (track->balance == track->balanceEnd || length <= 0)
        return track->balance;
    double f = elapsed / length;
    if (f < 0)
        f = 0;
    if (f > 1)
        f = 1;
    return static_cast<float>(track->balance + (track->balanceEnd - track->balance) * f);
}
