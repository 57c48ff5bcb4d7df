// Drives one sound_server run for sound_play: the server's output goes to a log in the working folder, and
// what the server and its converter print there is relayed when it explains a failure.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "player_drive.h"
#include "player_progress.h"
#include "player_signals.h"
#include "player_tools.h"
#include "sound_client.h"

namespace {

// The exact way puts three blocks of silence before the sound (client_start_sounds): the run goes on that
// much longer, so that its end still reaches the device. The live way puts none: the server starts the
// sounds at once, and the few milliseconds its device holds queued are inside the drain below.
double drive_preroll_seconds(const SoundClient* client) {
    return client->live ? 0.0 : 3.0 * SOUND_BLOCK_FRAMES / SOUND_PLAY_RATE;
}
// How far the device's clock may fall behind the player's before the end of a sound is lost.
const double driveDrainSeconds = 0.25;

// Replies to "REGS" wait for the conversion, which for a long file can take a while. The library's waits end
// at an ending signal by themselves (the client's stop flag is the signals' flag).
enum { driveRegisterTimeoutMs = 120000, driveQuitTimeoutMs = 5000 };

struct DriveRun {
    SoundClient client;
    char logPath[4096];
    char logText[16384];  // what the server printed since the last look
    // The registration of a track that joins while the others play; the library takes one at a time.
    SoundClientRegistration loading;
    int loadingTrack;  // its index in the scene, -1: none under way
};

// Where a run stands in its loop of rounds.
struct DrivePlay {
    timespec begin;
    SoundClientPace pace;
    double length;       // seconds to drive; 0: until interrupted
    double sweepLength;  // seconds over which a sweep goes across
    double switchedOff;  // seconds into the run at which the slots were switched off; < 0 before
    bool interrupted;    // the slots were switched off for an ending signal
    bool lengthKnown;    // the length was given (--duration): tracks that join do not extend it
};

double drive_seconds(const timespec* since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - since->tv_sec) + (now.tv_nsec - since->tv_nsec) / 1e9;
}

// Takes what the server printed since the last look; true when there is something.
bool drive_new_output(DriveRun* run) {
    client_take_output(&run->client, run->logText, sizeof run->logText);
    return run->logText[strspn(run->logText, " \t\n")] != '\0';
}

void drive_relay_output(DriveRun* run) {
    if (drive_new_output(run)) {
        printf("sound_play: sound_server printed:\n");
        tools_relay(run->logText);
    }
}

// Stops the server, reports an unexpected end, and removes the queues.
int drive_finish(DriveRun* run, int status) {
    if (run->client.serverPid > 0) {
        // After an ending signal the library also ends the conversion that was given up, so that the
        // server takes the "QUIT" at once.
        int wait = client_quit(&run->client, driveQuitTimeoutMs);
        if (wait < 0) {
            printf("sound_play: the sound server did not end after \"QUIT\" and was stopped\n");
            status = 1;
        } else if (!WIFEXITED(wait) || WEXITSTATUS(wait) != 0) {
            printf("sound_play: the sound server ended with %s %d\n", WIFEXITED(wait) ? "status" : "signal",
                   WIFEXITED(wait) ? WEXITSTATUS(wait) : WTERMSIG(wait));
            status = 1;
        }
    }
    // After an ending signal the server's complaints are about the conversion that was cut short.
    if (!signals_stopped())
        drive_relay_output(run);
    client_close(&run->client);
    return status;
}

// Starts the server on its queues and waits for its "OK"; -1 after reporting why not.
int drive_start(DriveRun* run, const PlayOptions* options, const PlayOutput* output) {
    if (client_create_queues(&run->client, 0) < 0) {
        printf("sound_play: %s\n", run->client.error);
        return -1;
    }
    SoundClientStart start;
    start.serverPath = output->serverPath;
    start.argv0 = nullptr;
    start.extraEnv = output->env[0] ? output->env : nullptr;
    start.outputPath = run->logPath;
    start.exact = options->exact;
    // Ctrl-C (and a closed terminal) reach the whole process group: the server inherits the ending signals
    // blocked, so that it is always ended by "QUIT" and never leaves its last blocks or the queues behind.
    sigset_t saved;
    signals_hold(&saved);
    int started = client_start_server(&run->client, &start);
    signals_release(&saved);
    if (started < 0) {
        printf("sound_play: %s\n", run->client.error);
        return -1;
    }
    int ready = client_wait_ready(&run->client, options->readyTimeoutMs);
    if (ready < 0) {
        if (ready != SOUND_INTERRUPTED)
            printf("sound_play: the sound server %s did not answer: %s\n", output->serverPath,
                   run->client.error);
        // It takes no "QUIT" either: ended at once, the run ends when the wait does.
        client_kill_server(&run->client);
        return -1;
    }
    return 0;
}

enum DriveDevice { deviceUsable, deviceNone, deviceFailed };

// The device is opened before "OK"; a server without one answers everything and plays nothing. Without a
// device file the server has looked for a sound server's emulation too, and found none.
DriveDevice drive_device(DriveRun* run) {
    bool said = drive_new_output(run);
    if (said && client_output_device_failed(run->logText)) {
        struct stat info;
        return stat("/dev/dsp", &info) != 0 && errno == ENOENT ? deviceNone : deviceFailed;
    }
    if (said) {
        printf("sound_play: sound_server printed:\n");
        tools_relay(run->logText);
    }
    return deviceUsable;
}

// A running server whose output plays (or is captured); -1 after reporting why not.
int drive_open(DriveRun* run, const PlayOptions* options, PlayOutput* output, char* error, size_t errorSize) {
    if (drive_start(run, options, output) < 0)
        return -1;
    DriveDevice device = drive_device(run);
    if (device == deviceNone && output->mode == outputAuto) {
        // What the failed start printed is expected here: the capture takes over.
        client_quit(&run->client, driveQuitTimeoutMs);
        client_close(&run->client);
        if (output_fall_back_to_capture(output, error, errorSize) < 0) {
            printf("sound_play: %s\n", error);
            return -1;
        }
        printf("sound_play: %s\n", output->why);
        fflush(stdout);
        if (drive_start(run, options, output) < 0)
            return -1;
        device = drive_device(run);
    }
    // What the capture is reported at when its header cannot tell: the rate the server said it took.
    output->rate = run->client.live ? run->client.liveRate : SOUND_PLAY_RATE;
    if (device != deviceUsable) {
        printf(
            "sound_play: sound_server could not use the sound device, nothing would be heard; it printed:\n");
        tools_relay(run->logText);
        printf("sound_play: --capture FILE.wav plays into a file instead\n");
        return -1;
    }
    return 0;
}

// What the server printed about a registration: the reason it registered nothing, or anything it said
// while it registered a file.
void drive_registered(DriveRun* run, PlayTrack* track, const SoundClientSound* sound) {
    bool said = drive_new_output(run);
    track->duration = sound->playSeconds;
    track->usable = 1;
    if (said) {
        printf("sound_play: while registering %s, sound_server printed:\n", track->path);
        tools_relay(run->logText);
    }
}

// The outcome of one track's registration: a file the server could not convert or open leaves the track
// unusable and the run goes on (status 1). -1 when the exchange failed (reported) or an ending signal came.
int drive_outcome(DriveRun* run, PlayTrack* track, int result, const SoundClientSound* sound, int* status) {
    if (result == SOUND_OK) {
        drive_registered(run, track, sound);
        return 0;
    }
    if (result == SOUND_INTERRUPTED)
        return -1;
    // The library has read what the server printed, and leaves it to be taken here too.
    bool said = drive_new_output(run);
    if (result == SOUND_REFUSED) {
        *status = 1;
        // A format whose program is missing is named by the server with the program and its package.
        const char* missing = said ? strstr(run->logText, SOUND_SAYS_CANNOT_CONVERT) : nullptr;
        if (missing) {
            const char* what = missing + strlen(SOUND_PREFIX_SERVER);
            printf("sound_play: %s: %.*s; sound_server printed:\n", track->path,
                   static_cast<int>(strcspn(what, "\n")), what);
            tools_relay(run->logText);
            return 0;
        }
        printf("sound_play: the converter could not read %s; sound_server printed:\n", track->path);
        tools_relay(said ? run->logText : run->client.error);
        return 0;
    }
    printf("sound_play: %s\n", run->client.error);
    if (said) {
        printf("sound_play: sound_server printed:\n");
        tools_relay(run->logText);
    }
    return -1;
}

// Registers every track; 0 when at least one can play (status says whether all can), -1 otherwise.
int drive_register_all(DriveRun* run, PlayScene* scene, int* status) {
    int usable = 0;
    for (int i = 0; i < scene->count && !signals_stopped(); i++) {
        PlayTrack* track = &scene->tracks[i];
        if (track->registerAt >= 0)
            continue;
        SoundClientSound sound;
        int result = client_register(&run->client, track->slot, track->path, track->loop, track->pitch,
                                     driveRegisterTimeoutMs, &sound);
        if (drive_outcome(run, track, result, &sound, status) < 0)
            return -1;
        usable += track->usable;
    }
    return usable == 0 || signals_stopped() ? -1 : 0;
}

// The tracks that play from the start are started together and cleanly (their levels set while off, a
// little silence first), so that none starts at a fraction of its level; later starts come in the rounds.
int drive_preroll(DriveRun* run, PlayScene* scene, double sweepLength) {
    SoundClientLevel levels[sceneMaxTracks];
    int count = 0;
    for (int i = 0; i < scene->count; i++) {
        PlayTrack* track = &scene->tracks[i];
        if (!track->usable || track->starts[0] > 0.0)
            continue;
        levels[count].slot = track->slot;
        levels[count].amplitude = track->amplitude;
        levels[count].balance = scene_balance(track, 0.0, sweepLength);
        count++;
        track->started = 1;
    }
    return count == 0 ? 0 : client_start_sounds(&run->client, levels, count);
}

// One round: the slots due are switched on, then every slot gets its "AMPL" (switched-off ones and those
// not yet on: amplitude 0, so that they still clock output).
bool drive_round(DriveRun* run, PlayScene* scene, double elapsed, double sweepLength, bool ending) {
    for (int i = 0; i < scene->count; i++) {
        PlayTrack* track = &scene->tracks[i];
        if (!track->usable)
            continue;
        while (!ending && track->started < track->startCount && track->starts[track->started] <= elapsed) {
            if (client_switch(&run->client, track->slot, 1) < 0)
                return false;
            track->started++;
        }
        float amplitude = track->started > 0 && !track->switchedOff ? track->amplitude : 0.0f;
        if (client_set_amplitude(&run->client, track->slot, amplitude,
                                 scene_balance(track, elapsed, sweepLength)) < 0)
            return false;
    }
    return true;
}

// A track whose last pass ends within the run stops by itself when its data runs out. It is left to do
// so: the device's clock may lag the player's (a device slow to start, a stalled sound server), and switching
// it off by the player's clock would cut its end. Loops, passes longer than the run, and everything on an
// interrupt are switched off.
bool drive_switch_off(DriveRun* run, PlayScene* scene, double length, bool interrupted) {
    for (int i = 0; i < scene->count; i++) {
        PlayTrack* track = &scene->tracks[i];
        if (!track->usable || track->started == 0 || track->switchedOff)
            continue;
        bool endsByItself = !track->loop && track->started == track->startCount &&
                            track->starts[track->startCount - 1] + track->duration <= length + 0.001;
        if (endsByItself && !interrupted)
            continue;
        if (client_switch(&run->client, track->slot, 0) < 0)
            return false;
        track->switchedOff = 1;
    }
    return true;
}

// The end of the run: the slots that would play on are switched off at the run's end or at an ending
// signal (those left to end by themselves are cut too when the signal comes later). False when the server
// took no more commands.
bool drive_ending(DriveRun* run, PlayScene* scene, DrivePlay* play, double elapsed) {
    bool stopped = signals_stopped() != 0;
    if (stopped && !play->interrupted && play->switchedOff >= 0) {
        play->interrupted = true;
        return drive_switch_off(run, scene, play->length, true);
    }
    // A track still to join (its time not come, or its conversion not answered) holds the end back, unless
    // the run's length was given.
    bool waiting = false;
    for (int i = 0; i < scene->count && !play->lengthKnown; i++)
        waiting = waiting || (scene->tracks[i].registerAt >= 0 && !scene->tracks[i].registered);
    if (play->switchedOff < 0 &&
        (stopped ||
         (play->length > 0 && !waiting && elapsed >= play->length + drive_preroll_seconds(&run->client)))) {
        play->interrupted = stopped;
        play->switchedOff = elapsed;
        return drive_switch_off(run, scene, play->length, stopped);
    }
    return true;
}

// A track that joined the run and was registered: switched on now, and the run lasts until its end (a run
// of loops, without end, stays so).
void drive_joined(DrivePlay* play, PlayTrack* track, double elapsed) {
    track->starts[0] = elapsed;
    double end = elapsed + track->duration;
    if (!play->lengthKnown && !track->loop && play->length > 0 && end > play->length)
        play->length = end;
}

// Tracks registered while the others play: each one's registration starts when its time has come and is
// looked at in every round without waiting, and the track joins once the server has answered. -1 when the
// exchange failed (reported) or an ending signal came.
int drive_load_later(DriveRun* run, PlayScene* scene, DrivePlay* play, double elapsed, PlayProgress* progress,
                     int* status) {
    if (run->loadingTrack < 0) {
        for (int i = 0; i < scene->count && run->loadingTrack < 0 && play->switchedOff < 0; i++) {
            PlayTrack* track = &scene->tracks[i];
            if (track->registerAt < 0 || track->registered || elapsed < track->registerAt)
                continue;
            int started = client_register_start(&run->client, &run->loading, track->slot, track->path,
                                                track->loop, track->pitch);
            run->loadingTrack = i;
            if (started < 0)
                break;
        }
        if (run->loadingTrack < 0)
            return 0;
    }
    PlayTrack* track = &scene->tracks[run->loadingTrack];
    int result = client_register_poll(&run->client, &run->loading);
    if (result == SOUND_PENDING)
        return 0;
    run->loadingTrack = -1;
    track->registered = 1;
    // What is said about it takes the progress line's place.
    progress_clear(progress);
    if (drive_outcome(run, track, result, &run->loading.sound, status) < 0)
        return -1;
    if (track->usable)
        drive_joined(play, track, elapsed);
    return 0;
}

// At the run's end: a registration still under way is given up (the library ends its conversion when the
// server quits), and a track that never joined is reported.
void drive_load_end(DriveRun* run, PlayScene* scene, int* status) {
    if (run->loadingTrack >= 0)
        client_register_abandon(&run->client, &run->loading);
    run->loadingTrack = -1;
    for (int i = 0; i < scene->count && !signals_stopped(); i++) {
        const PlayTrack* track = &scene->tracks[i];
        if (track->registerAt >= 0 && !track->usable && !track->registered) {
            printf("sound_play: the run ended before %s was registered\n", track->path);
            *status = 1;
        }
    }
}

void drive_play_begin(DrivePlay* play, const PlayScene* scene, const PlayOptions* options) {
    play->length = scene_length(scene, options->duration);
    play->lengthKnown = options->duration > 0;
    // A sweep over an endless run goes across once, over the longest pass.
    play->sweepLength = play->length;
    for (int i = 0; play->sweepLength <= 0 && i < scene->count; i++)
        if (scene->tracks[i].duration > play->sweepLength)
            play->sweepLength = scene->tracks[i].duration;
    play->switchedOff = -1.0;
    play->interrupted = false;
}

// Rounds of "AMPL" until the run's end, registering the tracks that join meanwhile; after it the output is
// clocked on until what was queued has been played, since a sound server's emulation drops what it still
// holds when the server ends. -1 when the server stopped taking commands.
int drive_play(DriveRun* run, PlayScene* scene, const PlayOptions* options, int* status) {
    DrivePlay play;
    drive_play_begin(&play, scene, options);
    if (drive_preroll(run, scene, play.sweepLength) < 0) {
        printf("sound_play: the sound server stopped before playing: %s\n", run->client.error);
        return -1;
    }
    PlayProgress progress;
    progress_begin(&progress, options->quiet);
    clock_gettime(CLOCK_MONOTONIC, &play.begin);
    client_pace_begin(&play.pace, driveTickMs);
    for (;;) {
        double elapsed = drive_seconds(&play.begin);
        if (drive_load_later(run, scene, &play, elapsed, &progress, status) < 0 && !signals_stopped()) {
            progress_end(&progress);
            return -1;
        }
        bool sent = drive_ending(run, scene, &play, elapsed);
        if (sent && play.switchedOff >= 0 &&
            elapsed >= play.switchedOff + drive_preroll_seconds(&run->client) + driveDrainSeconds)
            break;
        if (!sent || !drive_round(run, scene, elapsed, play.sweepLength, play.switchedOff >= 0)) {
            progress_end(&progress);
            printf("sound_play: the sound server stopped while playing: %s\n", run->client.error);
            return -1;
        }
        progress_update(&progress, play.length > 0 && elapsed > play.length ? play.length : elapsed,
                        play.length);
        // An ending signal ends the sleep early; the rounds go on until what was queued has been played.
        client_pace_wait(&run->client, &play.pace);
    }
    if (play.length > 0 && !signals_stopped())
        progress_update(&progress, play.length, play.length);
    progress_end(&progress);
    drive_load_end(run, scene, status);
    return 0;
}

}  // namespace

int drive_run(PlayScene* scene, const PlayOptions* options, PlayOutput* output, const char* workDir) {
    std::unique_ptr<DriveRun> run(new DriveRun());
    client_init(&run->client);
    client_set_stop(&run->client, signals_flag());
    run->loadingTrack = -1;
    snprintf(run->logPath, sizeof run->logPath, "%s/server.log", workDir);
    if (signals_stopped())
        return 1;
    char error[PATH_MAX + 512];
    if (drive_open(run.get(), options, output, error, sizeof error) < 0)
        return drive_finish(run.get(), 1);
    int status = 0;
    if (drive_register_all(run.get(), scene, &status) < 0 ||
        drive_play(run.get(), scene, options, &status) < 0)
        return drive_finish(run.get(), 1);
    return drive_finish(run.get(), status);
}
