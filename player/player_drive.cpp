// Drives one sound_server run for sound_play: the server's output goes to a log in the working folder, and
// what the server and its converter print there is relayed when it explains a failure.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/wait.h>

#include "player_drive.h"
#include "player_progress.h"
#include "player_tools.h"
#include "sound_client.h"

namespace {

volatile sig_atomic_t driveStop = 0;

void drive_on_signal(int) {
    driveStop = 1;
}

// The three blocks of silence put before the sound: the run goes on that much longer, so that its end
// still reaches the device.
const double drivePrerollSeconds = 3 * 1024 / 22050.0;
// How far the device's clock may fall behind the player's before the end of a sound is lost.
const double driveDrainSeconds = 0.25;

// Replies to "REGS" wait for the conversion, which for a long file can take a while.
enum { driveRegisterTimeoutMs = 120000, driveQuitTimeoutMs = 5000 };

struct DriveRun {
    SoundClient client;
    char logPath[4096];
    long logOffset;
    char logText[16384];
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
bool drive_device_failed(const char* text) {
    static const char* const failures[] = {"Zuvelon::SoundEngine::open", "ioctl set fragment problem",
                                           "error, SNDCTL_DSP_GETOSPACE", "unable to set DSP",
                                           "unable to set mono"};
    for (const char* failure : failures)
        if (strstr(text, failure))
            return true;
    return false;
}

// Stops the server, reports an unexpected end, and removes the queues.
int drive_finish(DriveRun* run, int status) {
    if (run->client.serverPid > 0) {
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
    drive_relay_output(run);
    client_close(&run->client);
    return status;
}

int drive_register(DriveRun* run, PlayTrack* track) {
    // The name is at most 200 bytes (longer ones travel as links), so the command fits the 256 bytes.
    char command[PATH_MAX + 64];
    snprintf(command, sizeof command, "REGS %s %d %d %f 0 0", track->sent, track->slot, track->loop,
             track->pitch);
    char reply[256];
    if (client_send(&run->client, command) < 0 ||
        client_receive(&run->client, reply, sizeof reply, driveRegisterTimeoutMs) < 0) {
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
    // A file the server could not open is answered like any other, with the duration 1.0; its message is
    // what tells the two apart.
    bool said = drive_new_output(run);
    if (said && strstr(run->logText, "SoundServer:open problem for:")) {
        printf("sound_play: the converter could not read %s; sound_server printed:\n", track->path);
        tools_relay(run->logText);
        return 0;
    }
    if (said) {
        printf("sound_play: while registering %s, sound_server printed:\n", track->path);
        tools_relay(run->logText);
    }
    track->duration = scene_play_seconds(duration, track->pitch);
    track->usable = 1;
    return 0;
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

}  // namespace

int drive_run(PlayScene* scene, const PlayOptions* options, const PlayOutput* output, const char* workDir) {
    static DriveRun run;
    client_init(&run.client);
    snprintf(run.logPath, sizeof run.logPath, "%s/server.log", workDir);
    run.logOffset = 0;
    driveStop = 0;
    // Ctrl-C (and a closed terminal) reach the whole process group: the server inherits these signals
    // ignored, so that it is always ended by "QUIT" and never leaves its last blocks or the queues behind.
    const int endSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    for (int signal : endSignals)
        sigaction(signal, &action, nullptr);

    if (client_create_queues(&run.client, 0) < 0) {
        printf("sound_play: %s\n", run.client.error);
        return 1;
    }
    SoundClientStart start;
    start.serverPath = output->serverPath;
    start.argv0 = nullptr;
    start.extraEnv = output->env[0] ? output->env : nullptr;
    start.outputPath = run.logPath;
    int started = client_start_server(&run.client, &start);
    action.sa_handler = drive_on_signal;
    for (int signal : endSignals)
        sigaction(signal, &action, nullptr);
    if (started < 0) {
        printf("sound_play: %s\n", run.client.error);
        client_close(&run.client);
        return 1;
    }
    if (client_wait_ready(&run.client, options->readyTimeoutMs) < 0) {
        printf("sound_play: the sound server %s did not answer: %s\n", output->serverPath, run.client.error);
        client_kill_server(&run.client);
        return drive_finish(&run, 1);
    }
    // The device is opened before "OK"; a server without one answers everything and plays nothing.
    if (drive_new_output(&run) && drive_device_failed(run.logText)) {
        printf(
            "sound_play: sound_server could not use the sound device, nothing would be heard; it printed:\n");
        tools_relay(run.logText);
        printf("sound_play: --capture FILE.wav plays into a file instead\n");
        return drive_finish(&run, 1);
    }
    if (run.logText[0]) {
        printf("sound_play: sound_server printed:\n");
        tools_relay(run.logText);
    }

    int status = 0;
    int usable = 0;
    for (int i = 0; i < scene->count && !driveStop; i++) {
        if (drive_register(&run, &scene->tracks[i]) < 0)
            return drive_finish(&run, 1);
        if (scene->tracks[i].usable)
            usable++;
        else
            status = 1;
    }
    if (usable == 0 || driveStop)
        return drive_finish(&run, 1);

    double length = scene_length(scene, options->duration);
    // A sweep over an endless run goes across once, over the longest pass.
    double sweepLength = length;
    for (int i = 0; sweepLength <= 0 && i < scene->count; i++)
        if (scene->tracks[i].duration > sweepLength)
            sweepLength = scene->tracks[i].duration;

    if (drive_preroll(&run, scene, sweepLength) < 0) {
        printf("sound_play: the sound server stopped before playing: %s\n", run.client.error);
        return drive_finish(&run, 1);
    }

    PlayProgress progress;
    progress_begin(&progress, options->quiet);
    timespec begin, next;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    next = begin;
    // After the run the slots that would play on are switched off and the output is clocked on until what
    // was queued has been played; a sound server's emulation drops what it still holds when the server ends.
    double switchedOff = -1.0;
    bool interrupted = false;
    for (;;) {
        double elapsed = drive_seconds(&begin);
        bool sent = true;
        if (driveStop && !interrupted && switchedOff >= 0) {
            // Interrupted while the last passes end: they are cut now.
            sent = drive_switch_off(&run, scene, length, true);
            interrupted = true;
        }
        if (switchedOff < 0 && (driveStop || (length > 0 && elapsed >= length + drivePrerollSeconds))) {
            interrupted = driveStop != 0;
            sent = drive_switch_off(&run, scene, length, interrupted);
            switchedOff = elapsed;
        }
        if (sent && switchedOff >= 0 && elapsed >= switchedOff + drivePrerollSeconds + driveDrainSeconds)
            break;
        sent = sent && drive_round(&run, scene, elapsed, sweepLength, switchedOff >= 0);
        if (!sent) {
            progress_end(&progress);
            printf("sound_play: the sound server stopped while playing: %s\n", run.client.error);
            return drive_finish(&run, 1);
        }
        progress_update(&progress, length > 0 && elapsed > length ? length : elapsed, length);
        next.tv_nsec += driveTickMs * 1000000L;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000L;
        }
        // A late round (a slow machine) is not made up for with a burst: the schedule starts again from now.
        if (drive_seconds(&next) > 0.1)
            clock_gettime(CLOCK_MONOTONIC, &next);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR && !driveStop) {
        }
    }
    if (length > 0 && !driveStop)
        progress_update(&progress, length, length);
    progress_end(&progress);
    if (driveStop)
        printf("sound_play: interrupted\n");
    return drive_finish(&run, status);
}
