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
#include "player_watch.h"
#include "sound_client.h"

namespace {

// The three blocks of silence put before the sound: the run goes on that much longer, so that its end
// still reaches the device.
const double drivePrerollSeconds = 3.0 * SOUND_BLOCK_FRAMES / SOUND_PLAY_RATE;
// How far the device's clock may fall behind the player's before the end of a sound is lost.
const double driveDrainSeconds = 0.25;

// Replies to "REGS" wait for the conversion, which for a long file can take a while; every wait looks at
// the ending signals this often.
enum { driveRegisterTimeoutMs = 120000, driveQuitTimeoutMs = 5000, driveSliceMs = 50 };

struct DriveRun {
    SoundClient client;
    char logPath[4096];
    char logText[16384];  // what the server printed since the last look
};

// Where a run stands in its loop of rounds.
struct DrivePlay {
    timespec begin, next;
    double length;       // seconds to drive; 0: until interrupted
    double sweepLength;  // seconds over which a sweep goes across
    double switchedOff;  // seconds into the run at which the slots were switched off; < 0 before
    bool interrupted;    // the slots were switched off for an ending signal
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

// One reply within timeoutMs, waited for in slices so that an ending signal ends the wait.
int drive_receive(DriveRun* run, char* reply, size_t size, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += driveSliceMs) {
        if (signals_stopped()) {
            snprintf(run->client.error, sizeof run->client.error, "interrupted");
            return -1;
        }
        int slice = timeoutMs - waited < driveSliceMs ? timeoutMs - waited : driveSliceMs;
        if (client_receive(&run->client, reply, size, slice) >= 0)
            return 0;
        if (run->client.serverPid <= 0)
            return -1;
    }
    snprintf(run->client.error, sizeof run->client.error, "no reply from the server within %d ms", timeoutMs);
    return -1;
}

// After an ending signal: "QUIT", and the converter the server may be waiting for is ended, so that the
// server takes the "QUIT" at once.
int drive_quit_now(DriveRun* run) {
    if (client_send_within(&run->client, "QUIT", driveQuitTimeoutMs) < 0) {
        client_kill_server(&run->client);
        return run->client.exitStatus;
    }
    for (int waited = 0; waited < driveQuitTimeoutMs; waited += driveSliceMs) {
        tools_end_children(run->client.serverPid);
        int wait = client_wait_exit(&run->client, driveSliceMs);
        if (wait >= 0)
            return wait;
    }
    client_kill_server(&run->client);
    return -1;
}

// Stops the server, reports an unexpected end, and removes the queues.
int drive_finish(DriveRun* run, int status) {
    if (run->client.serverPid > 0) {
        int wait = signals_stopped() ? drive_quit_now(run) : client_quit(&run->client, driveQuitTimeoutMs);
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
    char reply[256];
    if (drive_receive(run, reply, sizeof reply, options->readyTimeoutMs) < 0) {
        if (!signals_stopped())
            printf("sound_play: the sound server %s did not answer: %s\n", output->serverPath,
                   run->client.error);
        // It takes no "QUIT" either: ended at once, the run ends when the wait does.
        client_kill_server(&run->client);
        return -1;
    }
    if (strcmp(reply, "OK") != 0) {
        printf("sound_play: the sound server %s answered \"%s\" instead of \"OK\"\n", output->serverPath,
               reply);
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
    if (device != deviceUsable) {
        printf(
            "sound_play: sound_server could not use the sound device, nothing would be heard; it printed:\n");
        tools_relay(run->logText);
        printf("sound_play: --capture FILE.wav plays into a file instead\n");
        return -1;
    }
    return 0;
}

// Registers one track; a file the server could not convert or open leaves it unusable and the run goes on.
// -1 when the server failed (reported) or an ending signal came.
int drive_register(DriveRun* run, PlayTrack* track) {
    PlayWatch watch;
    watch_begin(&watch, run->client.serverPid);
    SoundClientSound sound;
    int registered = client_register(&run->client, track->slot, track->path, track->loop, track->pitch,
                                     driveRegisterTimeoutMs, &sound);
    watch_end(&watch);
    if (signals_stopped())
        return -1;
    // The library has read what the server printed, and leaves it to be taken here too.
    bool said = drive_new_output(run);
    if (registered == 0) {
        track->duration = sound.playSeconds;
        track->usable = 1;
        if (said) {
            printf("sound_play: while registering %s, sound_server printed:\n", track->path);
            tools_relay(run->logText);
        }
        return 0;
    }
    // A format whose program is missing is named by the server with the program and its package.
    const char* missing = said ? strstr(run->logText, SOUND_SAYS_CANNOT_CONVERT) : nullptr;
    if (missing) {
        const char* what = missing + strlen(SOUND_PREFIX_SERVER);
        printf("sound_play: %s: %.*s; sound_server printed:\n", track->path,
               static_cast<int>(strcspn(what, "\n")), what);
        tools_relay(run->logText);
        return 0;
    }
    if (said && client_output_registration_failed(run->logText)) {
        printf("sound_play: the converter could not read %s; sound_server printed:\n", track->path);
        tools_relay(run->logText);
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
        if (drive_register(run, &scene->tracks[i]) < 0)
            return -1;
        if (scene->tracks[i].usable)
            usable++;
        else
            *status = 1;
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
    if (play->switchedOff < 0 &&
        (stopped || (play->length > 0 && elapsed >= play->length + drivePrerollSeconds))) {
        play->interrupted = stopped;
        play->switchedOff = elapsed;
        return drive_switch_off(run, scene, play->length, stopped);
    }
    return true;
}

// Sleeps until the next round; a late round (a slow machine) is not made up for with a burst: the schedule
// starts again from now.
void drive_sleep(DrivePlay* play) {
    play->next.tv_nsec += driveTickMs * 1000000L;
    if (play->next.tv_nsec >= 1000000000L) {
        play->next.tv_sec++;
        play->next.tv_nsec -= 1000000000L;
    }
    if (drive_seconds(&play->next) > 0.1)
        clock_gettime(CLOCK_MONOTONIC, &play->next);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &play->next, nullptr) == EINTR &&
           !signals_stopped()) {
    }
}

void drive_play_begin(DrivePlay* play, const PlayScene* scene, const PlayOptions* options) {
    play->length = scene_length(scene, options->duration);
    // A sweep over an endless run goes across once, over the longest pass.
    play->sweepLength = play->length;
    for (int i = 0; play->sweepLength <= 0 && i < scene->count; i++)
        if (scene->tracks[i].duration > play->sweepLength)
            play->sweepLength = scene->tracks[i].duration;
    play->switchedOff = -1.0;
    play->interrupted = false;
}

// Rounds of "AMPL" until the run's end; after it the output is clocked on until what was queued has been
// played, since a sound server's emulation drops what it still holds when the server ends. -1 when the
// server stopped taking commands.
int drive_play(DriveRun* run, PlayScene* scene, const PlayOptions* options) {
    DrivePlay play;
    drive_play_begin(&play, scene, options);
    if (drive_preroll(run, scene, play.sweepLength) < 0) {
        printf("sound_play: the sound server stopped before playing: %s\n", run->client.error);
        return -1;
    }
    PlayProgress progress;
    progress_begin(&progress, options->quiet);
    clock_gettime(CLOCK_MONOTONIC, &play.begin);
    play.next = play.begin;
    for (;;) {
        double elapsed = drive_seconds(&play.begin);
        bool sent = drive_ending(run, scene, &play, elapsed);
        if (sent && play.switchedOff >= 0 &&
            elapsed >= play.switchedOff + drivePrerollSeconds + driveDrainSeconds)
            break;
        if (!sent || !drive_round(run, scene, elapsed, play.sweepLength, play.switchedOff >= 0)) {
            progress_end(&progress);
            printf("sound_play: the sound server stopped while playing: %s\n", run->client.error);
            return -1;
        }
        progress_update(&progress, play.length > 0 && elapsed > play.length ? play.length : elapsed,
                        play.length);
        drive_sleep(&play);
    }
    if (play.length > 0 && !signals_stopped())
        progress_update(&progress, play.length, play.length);
    progress_end(&progress);
    return 0;
}

}  // namespace

int drive_run(PlayScene* scene, const PlayOptions* options, PlayOutput* output, const char* workDir) {
    std::unique_ptr<DriveRun> run(new DriveRun());
    client_init(&run->client);
    snprintf(run->logPath, sizeof run->logPath, "%s/server.log", workDir);
    if (signals_stopped())
        return 1;
    char error[PATH_MAX + 512];
    if (drive_open(run.get(), options, output, error, sizeof error) < 0)
        return drive_finish(run.get(), 1);
    int status = 0;
    if (drive_register_all(run.get(), scene, &status) < 0 || drive_play(run.get(), scene, options) < 0)
        return drive_finish(run.get(), 1);
    return drive_finish(run.get(), status);
}
