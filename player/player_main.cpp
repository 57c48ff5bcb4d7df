// sound_play: plays sound files (or a built-in scene) through sound_server, on /dev/dsp, through the sound
// server's OSS emulation, or into a WAV capture made by the device stand-in.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "player_drive.h"
#include "player_options.h"
#include "player_output.h"
#include "player_scene.h"
#include "player_tools.h"

namespace {

// Seconds of sound in a 16-bit stereo 22050 Hz capture, from its size; -1 when it is missing.
double main_capture_seconds(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0)
        return -1.0;
    long data = info.st_size > 44 ? static_cast<long>(info.st_size) - 44 : 0;
    return data / (22050.0 * 4.0);
}

int main_play(const PlayOptions* options, const char* workDir) {
    char error[1024];
    static PlayOutput output;
    if (output_choose(options, &output, error, sizeof error) < 0) {
        printf("sound_play: %s\n", error);
        return 1;
    }
    static PlayScene scene;
    int made = options->demo ? scene_make_demo(workDir, &scene, error, sizeof error)
                             : scene_from_files(options, workDir, &scene, error, sizeof error);
    if (made < 0) {
        printf("sound_play: %s\n", error);
        return 1;
    }
    if (output.mode != outputDsp || options->output == outputAuto)
        printf("sound_play: %s\n", output.why);
    fflush(stdout);

    int status = drive_run(&scene, options, &output, workDir);
    if (output.mode != outputCapture)
        return status;

    double seconds = main_capture_seconds(output.capturePath);
    if (seconds < 0) {
        printf("sound_play: the device stand-in wrote no capture to %s\n", output.capturePath);
        return 1;
    }
    printf("sound_play: capture (%.1f s, 22050 Hz 16-bit stereo): %s\n", seconds, output.capturePath);
    // The demo on a machine without sound shows its picture too, next to the capture.
    char picture[PATH_MAX + 8];
    const char* spectrogram = options->spectrogramPath;
    if (!spectrogram && options->demo) {
        snprintf(picture, sizeof picture, "%s", output.capturePath);
        char* dot = strrchr(picture, '.');
        char* slash = strrchr(picture, '/');
        if (dot && dot > slash)
            *dot = '\0';
        strcat(picture, ".png");
        spectrogram = picture;
    }
    if (spectrogram && seconds > 0) {
        if (tools_spectrogram(output.capturePath, spectrogram, "sound_play capture", error, sizeof error) <
            0) {
            printf("sound_play: no spectrogram: %s\n", error);
            return 1;
        }
        printf("sound_play: spectrogram: %s\n", spectrogram);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    static PlayOptions options;
    char error[512];
    OptionsResult parsed = options_parse(argc, argv, &options, error, sizeof error);
    if (parsed == optionsDone)
        return 0;
    if (parsed == optionsUsage) {
        fprintf(stderr, "sound_play: %s\n", error);
        fprintf(stderr, "Try \"sound_play --help\".\n");
        return 2;
    }
    char workDir[PATH_MAX];
    if (tools_make_workdir(workDir, sizeof workDir) < 0) {
        printf("sound_play: cannot create a working folder under /tmp\n");
        return 1;
    }
    int status = main_play(&options, workDir);
    tools_remove_workdir(workDir);
    return status;
}
