// Chooses sound_play's output and finds sound_server and the device stand-in beside the player.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "player_output.h"

#ifndef PLAYER_BIN_TO_STANDIN
#define PLAYER_BIN_TO_STANDIN "../lib/zuvelon_sound"
#endif
#ifndef PLAYER_INSTALLED_SERVER
#define PLAYER_INSTALLED_SERVER "/usr/local/bin/sound_server"
#endif
#ifndef PLAYER_INSTALLED_STANDIN
#define PLAYER_INSTALLED_STANDIN "/usr/local/lib/zuvelon_sound/libdsp_standin.so"
#endif

namespace {

const char* const pulsedspPlaces[] = {
    "/usr/lib/x86_64-linux-gnu/pulseaudio/libpulsedsp.so",
    "/usr/lib/pulseaudio/libpulsedsp.so",
    "/usr/lib64/pulseaudio/libpulsedsp.so",
    "/usr/lib/x86_64-linux-gnu/libpulsedsp.so",
    "/usr/lib64/libpulsedsp.so",
    "/usr/lib/libpulsedsp.so",
};

// The folder of this program, with its trailing '/'; empty when unknown.
void output_self_dir(char* dir, size_t size) {
    dir[0] = '\0';
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return;
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (!slash)
        return;
    slash[1] = '\0';
    snprintf(dir, size, "%s", self);
}

// The first candidate (relative to this program's folder unless absolute) that passes access(mode).
int output_first(const char* const* candidates, int count, int mode, char* path, size_t size) {
    char dir[PATH_MAX];
    output_self_dir(dir, sizeof dir);
    for (int i = 0; i < count; i++) {
        char candidate[PATH_MAX * 2];
        if (candidates[i][0] == '/')
            snprintf(candidate, sizeof candidate, "%s", candidates[i]);
        else if (dir[0])
            snprintf(candidate, sizeof candidate, "%s%s", dir, candidates[i]);
        else
            continue;
        if (access(candidate, mode) == 0) {
            char resolved[PATH_MAX];
            snprintf(path, size, "%s", realpath(candidate, resolved) ? resolved : candidate);
            return 0;
        }
    }
    return -1;
}

int output_connects(const char* socketPath) {
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof address.sun_path)
        return 0;
    strcpy(address.sun_path, socketPath);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

int output_find_pulsedsp(char* path, size_t size) {
    return output_first(pulsedspPlaces, sizeof pulsedspPlaces / sizeof pulsedspPlaces[0], R_OK, path, size);
}

int output_pulse_reachable() {
    const char* server = getenv("PULSE_SERVER");
    if (server && server[0]) {
        // The first entry of the list decides; "{machine}" prefixes name the host it is meant for.
        char first[PATH_MAX];
        snprintf(first, sizeof first, "%s", server);
        char* entry = first;
        if (entry[0] == '{') {
            char* close = strchr(entry, '}');
            entry = close ? close + 1 : entry;
        }
        entry[strcspn(entry, " \t")] = '\0';
        if (strncmp(entry, "unix:", 5) == 0)
            return output_connects(entry + 5);
        if (entry[0] == '/')
            return output_connects(entry);
        // A network address: trusted without a probe, the emulation reports a failure itself.
        return 1;
    }
    char socketPath[PATH_MAX];
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0]) {
        snprintf(socketPath, sizeof socketPath, "%s/pulse/native", runtime);
        if (output_connects(socketPath))
            return 1;
    }
    snprintf(socketPath, sizeof socketPath, "/run/user/%u/pulse/native", static_cast<unsigned>(getuid()));
    if (output_connects(socketPath))
        return 1;
    return output_connects("/var/run/pulse/native");
}

int output_find_server(char* path, size_t size) {
    const char* const candidates[] = {"sound_server", "../sound_server/sound_server",
                                      PLAYER_INSTALLED_SERVER};
    return output_first(candidates, 3, X_OK, path, size);
}

int output_find_standin(char* path, size_t size) {
    const char* const candidates[] = {PLAYER_BIN_TO_STANDIN "/libdsp_standin.so",
                                      "../dsp_standin/libdsp_standin.so", PLAYER_INSTALLED_STANDIN};
    return output_first(candidates, 3, R_OK, path, size);
}

int output_choose(const PlayOptions* options, PlayOutput* out, char* error, size_t errorSize) {
    memset(out, 0, sizeof *out);
    if (options->serverPath) {
        if (access(options->serverPath, X_OK) != 0) {
            snprintf(error, errorSize, "cannot run the server %s: %s", options->serverPath, strerror(errno));
            return -1;
        }
        snprintf(out->serverPath, sizeof out->serverPath, "%s", options->serverPath);
    } else if (output_find_server(out->serverPath, sizeof out->serverPath) < 0) {
        snprintf(error, errorSize, "sound_server is neither next to sound_play nor in %s (use --server PATH)",
                 PLAYER_INSTALLED_SERVER);
        return -1;
    }

    PlayOutputMode mode = options->output;
    bool dspThere = access("/dev/dsp", W_OK) == 0;
    bool pulseLib = output_find_pulsedsp(out->preload, sizeof out->preload) == 0;
    if (mode == outputAuto) {
        if (dspThere) {
            mode = outputDsp;
            snprintf(out->why, sizeof out->why, "playing on /dev/dsp");
        } else if (pulseLib && output_pulse_reachable()) {
            mode = outputPulse;
            snprintf(out->why, sizeof out->why,
                     "no /dev/dsp: playing through the sound server's OSS emulation");
        } else {
            mode = outputCapture;
            snprintf(out->why, sizeof out->why, "no /dev/dsp and %s: capturing what would be played",
                     pulseLib ? "no sound server answers" : "no OSS emulation library");
        }
    } else if (mode == outputDsp) {
        if (!dspThere) {
            snprintf(error, errorSize, "/dev/dsp cannot be written: %s", strerror(errno));
            return -1;
        }
        snprintf(out->why, sizeof out->why, "playing on /dev/dsp");
    } else if (mode == outputPulse) {
        if (!pulseLib) {
            snprintf(error, errorSize, "the OSS emulation library libpulsedsp.so is not installed");
            return -1;
        }
        snprintf(out->why, sizeof out->why, "playing through the sound server's OSS emulation");
    } else {
        snprintf(out->why, sizeof out->why, "capturing what would be played");
    }
    out->mode = mode;

    if (mode == outputDsp) {
        out->preload[0] = '\0';
        return 0;
    }
    if (mode == outputCapture) {
        if (output_find_standin(out->preload, sizeof out->preload) < 0) {
            snprintf(error, errorSize,
                     "the device stand-in libdsp_standin.so is neither next to sound_play nor in %s",
                     PLAYER_INSTALLED_STANDIN);
            return -1;
        }
        const char* capture = options->capturePath ? options->capturePath : "sound_play.wav";
        if (capture[0] == '/') {
            snprintf(out->capturePath, sizeof out->capturePath, "%s", capture);
        } else {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) {
                snprintf(error, errorSize, "cannot tell the current folder: %s", strerror(errno));
                return -1;
            }
            if (snprintf(out->capturePath, sizeof out->capturePath, "%s/%s", cwd, capture) >=
                static_cast<int>(sizeof out->capturePath)) {
                snprintf(error, errorSize, "the capture path %s is too long", capture);
                return -1;
            }
        }
        snprintf(out->envCapture, sizeof out->envCapture, "DSP_STANDIN_CAPTURE=%s", out->capturePath);
    }
    // A preload the user set stays, after ours.
    const char* inherited = getenv("LD_PRELOAD");
    if (inherited && inherited[0])
        snprintf(out->envPreload, sizeof out->envPreload, "LD_PRELOAD=%s:%s", out->preload, inherited);
    else
        snprintf(out->envPreload, sizeof out->envPreload, "LD_PRELOAD=%s", out->preload);
    int n = 0;
    out->env[n++] = out->envPreload;
    if (mode == outputCapture)
        out->env[n++] = out->envCapture;
    out->env[n] = nullptr;
    return 0;
}
