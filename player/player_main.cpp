// sound_play: plays sound files (or a built-in scene) through sound_server, on whatever output the server
// finds, on one forced, or into a WAV capture made by the device stand-in.
//
// The player's convention: a step returns 0 when it worked and -1 after a failure that it has already
// reported on stdout (one "sound_play: ..." line, with what the server printed when that explains it), or
// after an ending signal, which main reports once. The client library's result codes are looked at where a
// library call is made (SOUND_REFUSED leaves one file unusable and the run goes on; SOUND_INTERRUPTED is
// the signal) and go no further. The exit status: 0, 1 after any failure, 2 for a wrong command line,
// 128 + the signal's number after an ending signal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client_system.h"
#include "player_drive.h"
#include "player_options.h"
#include "player_output.h"
#include "player_scene.h"
#include "player_signals.h"
#include "player_tools.h"
#include "sound_client.h"

namespace {

// The spectrogram asked for, or for the demo the one next to its capture (same name, .png); empty: none.
void main_spectrogram_path(const PlayOptions* options, const PlayOutput* output, char* path, size_t size) {
    path[0] = '\0';
    if (options->spectrogramPath) {
        snprintf(path, size, "%s", options->spectrogramPath);
    } else if (options->demo) {
        snprintf(path, size, "%s", output->capturePath);
        char* dot = strrchr(path, '.');
        char* slash = strrchr(path, '/');
        if (dot && dot > slash)
            *dot = '\0';
        snprintf(path + strlen(path), size - strlen(path), ".png");
    }
}

// After a captured run: where the capture lies, and its picture when one is wanted.
int main_report_capture(const PlayOptions* options, const PlayOutput* output, int status) {
    CaptureWritten written;
    if (output_capture_written(output, &written) < 0) {
        printf("sound_play: the device stand-in wrote no capture to %s\n", output->capturePath);
        return 1;
    }
    double seconds = written.seconds;
    char channels[32];
    if (written.channels == 1 || written.channels == 2)
        snprintf(channels, sizeof channels, "%s", written.channels == 1 ? "mono" : "stereo");
    else
        snprintf(channels, sizeof channels, "%d channels", written.channels);
    printf("sound_play: capture (%.1f s, %d Hz %d-bit %s): %s\n", seconds, written.rate, written.bits,
           channels, output->capturePath);
    char picture[PATH_MAX + 8];
    main_spectrogram_path(options, output, picture, sizeof picture);
    if (!picture[0] || seconds <= 0 || signals_stopped())
        return status;
    char error[1024];
    if (tools_spectrogram(output->capturePath, picture, "sound_play capture", error, sizeof error) < 0) {
        printf("sound_play: no spectrogram: %s\n", error);
        return 1;
    }
    printf("sound_play: spectrogram: %s\n", picture);
    return status;
}

int main_play(const PlayOptions* options, const char* workDir) {
    char error[PATH_MAX + 512];
    std::unique_ptr<PlayOutput> output(new PlayOutput());
    if (output_choose(options, output.get(), error, sizeof error) < 0) {
        printf("sound_play: %s\n", error);
        return 1;
    }
    std::unique_ptr<PlayScene> scene(new PlayScene());
    int made = options->demo ? scene_make_demo(workDir, scene.get(), error, sizeof error)
                             : scene_from_files(options, scene.get(), error, sizeof error);
    if (made < 0) {
        if (!signals_stopped())
            printf("sound_play: %s\n", error);
        return 1;
    }
    if (output->why[0])
        printf("sound_play: %s\n", output->why);
    fflush(stdout);
    int status = drive_run(scene.get(), options, output.get(), workDir);
    if (output->mode != outputCapture)
        return status;
    return main_report_capture(options, output.get(), status);
}

// The working folder goes under TMPDIR; the client library passes the names of files in it that the
// protocol cannot carry through links of its own. A TMPDIR where no folder can be made is a slip of the
// environment, not a reason to play nothing: /tmp serves instead, with a note, for the whole run (the
// library's links, the server and the converter it starts).
int main_make_workdir(char* workDir, size_t size, char* error, size_t errorSize) {
    const char* base = getenv("TMPDIR");
    if (base && base[0] == '/') {
        if (tools_make_workdir(base, workDir, size, error, errorSize) == 0)
            return 0;
        printf("sound_play: note: %s; using /tmp\n", error);
        setenv("TMPDIR", "/tmp", 1);
    }
    return tools_make_workdir("/tmp", workDir, size, error, errorSize);
}

}  // namespace

int main(int argc, char** argv) {
    signals_catch();
    std::unique_ptr<PlayOptions> options(new PlayOptions());
    char error[512];
    OptionsResult parsed = options_parse(argc, argv, options.get(), error, sizeof error);
    if (parsed == optionsDone)
        return 0;
    if (parsed == optionsUsage) {
        fprintf(stderr, "sound_play: %s\n", error);
        fprintf(stderr, "Try \"sound_play --help\".\n");
        return 2;
    }
    char workDir[PATH_MAX];
    if (main_make_workdir(workDir, sizeof workDir, error, sizeof error) < 0) {
        printf("sound_play: %s\n", error);
        return 1;
    }
    int status = main_play(options.get(), workDir);
    client_remove_folder(workDir);
    int signal = signals_stopped();
    if (signal == 0)
        return status;
    printf("sound_play: interrupted by %s\n", signals_name(signal));
    return signals_status(signal);
}
