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
#include "player_pitch.h"
#include "player_progress.h"
#include "player_signals.h"
#include "player_tools.h"
#include "sound_client.h"

namespace {

// The three blocks of silence put before the sound: the run goes on that much longer, so that its end
// still reaches the device.
const double drivePrerollSeconds = 3 * 1024 / 22050.0;
// How far the device's clock may fall behind the player's before the end of a sound is lost.
const double driveDrainSeconds = 0.25;

// Replies to "REGS" wait for the conversion, which for a long file can take a while; every wait looks at
// the ending signals this often.
enum { driveRegisterTimeoutMs = 120000, driveQuitTimeoutMs = 5000, driveSliceMs = 50 };

struct DriveRun {
    SoundClient client;
    char logPath[4096];
    long logOffset;
    char logText[16384];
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

// Reads what the server printed since the last look; true when there is something.
bool drive_new_output(DriveRun* run) {
    run->logOffset = tools_read_from(run->logPath, run->logOffset, run->logText, sizeof run->logText);
    return run->logText[strspn(run->logText, " \t\n")] != '\0';
}

void drive_relay_output(DriveRun* run) {
    if (drive_new_output(run)) {
        printf("sound_play: sound_server printed:\n");
        tools_relay(run->logText);
    }
}

// The lines the server prints when it cannot open or set up the device.
const char* const driveDeviceFailures[] = {"Zuvelon::SoundEngine::open", "ioctl set fragment problem",
                                           "error, SNDCTL_DSP_GETOSPACE", "unable to set DSP",
                                           "unable to set mono"};

bool drive_device_failed(const char* text) {
    for (const char* failure : driveDeviceFailures)
        if (strstr(text, failure))
            return true;
    return false;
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
    if (client_send(&run->client, "QUIT") < 0)
        return run->client.serverPid > 0 ? -1 : run->client.exitStatus;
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

// The server's start failed before "OK": a program that could not be started at all is named as such.
void drive_report_no_answer(DriveRun* run, const PlayOutput* output) {
    int exitStatus = run->client.exitStatus;
    if (run->client.serverPid <= 0 && exitStatus != -1 && WIFEXITED(exitStatus) &&
        WEXITSTATUS(exitStatus) == 127 && !drive_new_output(run))
        printf(
            "sound_play: cannot run %s: it ended with status 127 at once (its interpreter or a library it "
            "needs is missing)\n",
            output->serverPath);
    else
        printf("sound_play: the sound server %s did not answer: %s\n", output->serverPath, run->client.error);
}

// Starts the server on its queues and waits for its "OK"; -1 after reporting why not.
int drive_start(DriveRun* run, const PlayOptions* options, const PlayOutput* output) {
    client_init(&run->client);
    run->logOffset = 0;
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
            drive_report_no_answer(run, output);
        return -1;
    }
    if (strcmp(reply, "OK") != 0) {
        printf("sound_play: the sound server %s answered \"%s\" instead of \"OK\"\n", output->serverPath,
               reply);
        return -1;
    }
    return 0;
}

enum DriveDevice { deviceUsable, deviceNone, deviceFailed };

// The device is opened before "OK"; a server without one answers everything and plays nothing. Without a
// device file the server has looked for a sound server's emulation too, and found none.
DriveDevice drive_device(DriveRun* run) {
    bool said = drive_new_output(run);
    if (said && drive_device_failed(run->logText)) {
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

// What the server printed while registering: a file it could not open is answered like any other, with
// the duration 1.0; its message is what tells the two apart. True when the file was registered.
bool drive_registered(DriveRun* run, const PlayTrack* track) {
    bool said = drive_new_output(run);
    if (said && strstr(run->logText, "SoundServer:open problem for:")) {
        printf("sound_play: the converter could not read %s; sound_server printed:\n", track->path);
        tools_relay(run->logText);
        return false;
    }
    if (said) {
        printf("sound_play: while registering %s, sound_server printed:\n", track->path);
        tools_relay(run->logText);
    }
    return true;
}

int drive_register(DriveRun* run, PlayTrack* track) {
    // The name is at most 200 bytes (longer ones travel as links), so the command fits the 256 bytes.
    char command[PATH_MAX + 64];
    snprintf(command, sizeof command, "REGS %s %d %d %f 0 0", track->sent, track->slot, track->loop,
             track->pitch);
    char reply[256];
    if (client_send(&run->client, command) < 0 ||
        drive_receive(run, reply, sizeof reply, driveRegisterTimeoutMs) < 0) {
        if (!signals_stopped())
            printf("sound_play: the sound server did not answer the registration of %s: %s\n", track->path,
                   run->client.error);
        return -1;
    }
    int slot = -1;
    float duration = 0;
    if (sscanf(reply, "REGS %d %f", &slot, &duration) != 2 || slot != track->slot) {
        printf("sound_play: unexpected reply \"%s\" to the registration of %s\n", reply, track->path);
        return -1;
    }
    if (drive_registered(run, track)) {
        track->duration = pitch_play_seconds(duration, track->pitch);
        track->usable = 1;
    }
    return 0;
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

// Every block decays the amplitude of every switched-on slot, and on an empty device each "AMPL" renders a
// block: switched on at once, the slots refreshed later in the first round would start at a fraction of
// their level. The amplitudes are set while the slots are still off (off slots keep theirs) and the device
// is filled with three blocks of silence; from then on blocks come one per block time, far apart from
// the rounds that refresh every slot.
int drive_preroll(DriveRun* run, const PlayScene* scene, double sweepLength) {
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < scene->count; i++) {
            const PlayTrack* track = &scene->tracks[i];
            if (!track->usable)
                continue;
            char command[128];
            float amplitude = track->starts[0] <= 0.0 ? track->amplitude : 0.0f;
            snprintf(command, sizeof command, "AMPL %d %f %f 0", track->slot, amplitude,
                     scene_balance(track, 0.0, sweepLength));
            if (client_send(&run->client, command) < 0)
                return -1;
        }
    }
    return 0;
}

// One round: the slots due are switched on, then every slot gets its "AMPL" (switched-off ones and those
// not yet on: amplitude 0, so that they still clock output).
bool drive_round(DriveRun* run, PlayScene* scene, double elapsed, double sweepLength, bool ending) {
    for (int i = 0; i < scene->count; i++) {
        PlayTrack* track = &scene->tracks[i];
        if (!track->usable)
            continue;
        char command[128];
        while (!ending && track->started < track->startCount && track->starts[track->started] <= elapsed) {
            snprintf(command, sizeof command, "ACTV %d 1", track->slot);
            if (client_send(&run->client, command) < 0)
                return false;
            track->started++;
        }
        float amplitude = track->started > 0 && !track->switchedOff ? track->amplitude : 0.0f;
        snprintf(command, sizeof command, "AMPL %d %f %f 0", track->slot, amplitude,
                 scene_balance(track, elapsed, sweepLength));
        if (client_send(&run->client, command) < 0)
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
        char command[64];
        snprintf(command, sizeof command, "ACTV %d 0", track->slot);
        if (client_send(&run->client, command) < 0)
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
    char error[PATH_MAX + 512];
    if (drive_open(run.get(), options, output, error, sizeof error) < 0)
        return drive_finish(run.get(), 1);
    int status = 0;
    if (drive_register_all(run.get(), scene, &status) < 0 || drive_play(run.get(), scene, options) < 0)
        return drive_finish(run.get(), 1);
    return drive_finish(run.get(), status);
}
