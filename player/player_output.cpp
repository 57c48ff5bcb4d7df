// Chooses sound_play's output and finds sound_server and the device stand-in beside the player.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_system.h"
#include "player_output.h"
#include "sound_client.h"

#ifndef PLAYER_BIN_TO_STANDIN
// Taken relative to the player's own folder and joined to the library's name by the compiler, so a
// build that sets it must give a string literal without a slash at its end.
#define PLAYER_BIN_TO_STANDIN "../lib/zuvelon_sound"
#endif
#ifndef PLAYER_INSTALLED_STANDIN
// Unlike the folder above this is the whole path of the library. It is the last place searched and
// is named in the message when nothing is found.
#define PLAYER_INSTALLED_STANDIN "/usr/local/lib/zuvelon_sound/libdsp_standin.so"
#endif

const char* const outputChoiceVariable = SOUND_ENV_OUTPUT;

namespace {

// The first candidate (relative to this program's folder unless absolute) that passes access(mode).
int output_first(const char* const* candidates, int count, int mode, char* path, size_t size) {
    char dir[PATH_MAX];
    // The folder and a candidate are joined with nothing between them, so the folder has to end in
    // a slash. When it comes back empty, the relative candidates are skipped and only absolute
    // ones count.
    client_program_dir(dir, sizeof dir);
    for (int i = 0; i < count; i++) {
        char candidate[PATH_MAX * 2];
        if (candidates[i][0] == '/')
            snprintf(candidate, sizeof candidate, "%s", candidates[i]);
        else if (dir[0])
            snprintf(candidate, sizeof candidate, "%s%s", dir, candidates[i]);
        else
            continue;
        if (access(candidate, mode) != 0)
            continue;
        char resolved[PATH_MAX];
        // Resolving removes ".." and links from the path handed on. If that fails, the candidate
        // is used as it was built, since access has already accepted it.
        const char* found = realpath(candidate, resolved) ? resolved : candidate;
        // A path cut short would name another file: one that does not fit is not taken.
        size_t length = strlen(found);
        if (length >= size)
            continue;
        memcpy(path, found, length + 1);
        return 0;
    }
    return -1;
}

// The file itself, tried as the server (this user) will write it: one that is there is opened for writing
// and left as it was, one that is not is made and removed again. A folder's permissions do not tell
// everything: root passes them everywhere, and a folder such as /proc takes no new file at all.
int output_check_file(const char* what, const char* path, char* error, size_t errorSize) {
    struct stat info;
    // Looked at before it is opened: opening a device or a FIFO may itself do something.
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        snprintf(error, errorSize, "cannot write %s %s: it is not a regular file", what, path);
        return -1;
    }
    // Without O_TRUNC a file that is there keeps its content. O_NONBLOCK matters if a FIFO has
    // taken the name since the stat: opening it for writing would otherwise wait for a reader.
    int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes the open fail if the file has appeared in the meantime, so made is true
        // only for a file created right here, and the unlink below cannot hit one that somebody
        // else created first.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        made = fd >= 0;
    }
    if (fd < 0) {
        // errno is saved before other calls can change it. The caller has already found the
        // folder, so ENOENT means that it takes no new entry, and the usual "No such file or
        // directory" would mislead.
        int cause = errno;
        snprintf(error, errorSize, "cannot write %s %s: %s", what, path,
                 cause == ENOENT ? "its folder takes no new files" : strerror(cause));
        return -1;
    }
    // The earlier stat went by name; this asks about the file that was really opened, which may
    // have been swapped in between.
    bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    close(fd);
    if (made)
        unlink(path);
    if (!regular) {
        snprintf(error, errorSize, "cannot write %s %s: it is not a regular file", what, path);
        return -1;
    }
    return 0;
}

int output_server(const PlayOptions* options, PlayOutput* out, char* error, size_t errorSize) {
    // A server named with --server is the only one considered: if it cannot be run, the player
    // fails instead of searching for another.
    if (options->serverPath) {
        snprintf(out->serverPath, sizeof out->serverPath, "%s", options->serverPath);
        return output_check_program(out->serverPath, error, errorSize);
    }
    if (client_find_server(out->serverPath, sizeof out->serverPath) < 0) {
        // The search failed. When the environment variable is set, the message names its value, as
        // that is what the user can correct; otherwise it lists the places.
        const char* named = getenv(SOUND_ENV_SERVER);
        if (named && named[0])
            snprintf(error, errorSize, "%s=%s is not a program that can be run", SOUND_ENV_SERVER, named);
        else
            snprintf(error, errorSize,
                     "sound_server is neither next to sound_play, nor installed, nor on PATH (use --server "
                     "PATH or %s)",
                     SOUND_ENV_SERVER);
        return -1;
    }
    return 0;
}

// The device file must be there for --output dsp; what the server does with it, it says itself.
int output_dsp(char* error, size_t errorSize) {
    // access only asks for permission and does not open the device.
    if (access("/dev/dsp", W_OK) == 0)
        return 0;
    int cause = errno;
    if (cause == ENOENT)
        snprintf(error, errorSize, "cannot play on /dev/dsp: there is no such device");
    else
        snprintf(error, errorSize, "cannot play on /dev/dsp: %s", strerror(cause));
    return -1;
}

// The capture's path, made absolute, and the stand-in; a problem with either is kept for when a capture is
// needed.
void output_capture_prepare(const PlayOptions* options, PlayOutput* out) {
    // A problem does not fail the run here, because in auto mode the server may find an output and
    // never need the capture. output_choose makes it an error for a forced capture,
    // output_fall_back_to_capture when the fallback is wanted.
    out->captureProblem[0] = '\0';
    char* problem = out->captureProblem;
    size_t problemSize = sizeof out->captureProblem;
    const char* capture = options->capturePath ? options->capturePath : "sound_play.wav";
    char cwd[PATH_MAX];
    if (capture[0] == '/') {
        snprintf(out->capturePath, sizeof out->capturePath, "%s", capture);
    } else if (!getcwd(cwd, sizeof cwd)) {
        snprintf(problem, problemSize, "cannot tell the current folder: %s", strerror(errno));
        // snprintf returns the length the whole text would have had, so a result equal to the
        // buffer's size already means that the last character was lost to the terminator.
        return;
    } else if (snprintf(out->capturePath, sizeof out->capturePath, "%s/%s", cwd, capture) >=
               static_cast<int>(sizeof out->capturePath)) {
        snprintf(problem, problemSize, "the capture path %s is too long", capture);
        return;
    }
    if (output_check_writable("the capture", out->capturePath, problem, problemSize) < 0)
        return;
    // This state is what output_capture_written compares with later. It is taken after the write
    // test, which removes a file it made itself, so such a file does not count as having existed.
    out->captureExisted = stat(out->capturePath, &out->captureBefore) == 0;
    if (output_find_standin(out->standinPath, sizeof out->standinPath) < 0) {
        out->standinPath[0] = '\0';
        snprintf(problem, problemSize,
                 "the device stand-in libdsp_standin.so is neither next to sound_play nor in %s",
                 PLAYER_INSTALLED_STANDIN);
    }
}

// The list points into the buffers of the same record, so a copied PlayOutput would still refer to
// the original's strings. It is built from the start on each call, which lets
// output_fall_back_to_capture call it again after changing the mode. In auto mode it is empty.
void output_environment(PlayOutput* out) {
    int n = 0;
    if (out->mode != outputAuto) {
        // The stand-in is the device itself: the server is to use the device file, not look further.
        const char* choice = out->mode == outputCapture ? "dsp" : options_output_name(out->mode);
        snprintf(out->envChoice, sizeof out->envChoice, "%s=%s", outputChoiceVariable, choice);
        out->env[n++] = out->envChoice;
    }
    if (out->mode == outputCapture) {
        // A preload the user set stays, after ours.
        const char* inherited = getenv("LD_PRELOAD");
        if (inherited && inherited[0])
            snprintf(out->envPreload, sizeof out->envPreload, "LD_PRELOAD=%s:%s", out->standinPath,
                     inherited);
        else
            snprintf(out->envPreload, sizeof out->envPreload, "LD_PRELOAD=%s", out->standinPath);
        snprintf(out->envCapture, sizeof out->envCapture, "DSP_STANDIN_CAPTURE=%s", out->capturePath);
        out->env[n++] = out->envPreload;
        out->env[n++] = out->envCapture;
    }
    // The null ends the list, which has at most three entries before it.
    out->env[n] = nullptr;
}

// Reads a little-endian number from its last byte down: 44 AC 00 00 in hex gives 0xAC44, which is
// 44100. More than 4 bytes would not fit the result.
uint32_t output_le(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The capture's format from its WAV header ("fmt " and where "data" begins); what cannot be read (a header
// not yet written, a format that makes no sense) leaves written and dataAt as they are.
void output_capture_header(const char* path, CaptureWritten* written, long* dataAt) {
    FILE* file = fopen(path, "rb");
    if (!file)
        return;
    unsigned char riff[12];
    // The four bytes between "RIFF" and "WAVE" hold the size of the file's content; they are read
    // past and not used.
    bool wave = fread(riff, 1, sizeof riff, file) == sizeof riff && memcmp(riff, "RIFF", 4) == 0 &&
                memcmp(riff + 8, "WAVE", 4) == 0;
    // The values are gathered in a copy and handed over only when "data" is reached after a usable
    // format, so a broken header cannot leave a mix of read and assumed values.
    CaptureWritten found = *written;
    bool format = false;
    // Follows the file position from behind the 12-byte RIFF header. With a 16-byte "fmt " chunk
    // it goes 12, 20, 36, and then 44 behind the header of "data".
    long at = 12;
    unsigned char chunk[8];
    // A few chunks at most come before the data: the walk ends at "data" or at the first one it cannot read.
    for (int n = 0; wave && n < 16 && fread(chunk, 1, sizeof chunk, file) == sizeof chunk; n++) {
        uint32_t size = output_le(chunk + 4, 4);
        at += 8;
        if (memcmp(chunk, "data", 4) == 0) {
            // The size given in the "data" header is not used: the caller works out the length
            // from the size of the file.
            if (format) {
                *written = found;
                *dataAt = at;
            }
            break;
        }
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char fmt[16];
            if (fread(fmt, 1, sizeof fmt, file) != sizeof fmt)
                break;
            found.channels = static_cast<int>(output_le(fmt + 2, 2));
            uint32_t rate = output_le(fmt + 4, 4);
            found.bits = static_cast<int>(output_le(fmt + 14, 2));
            // These limits protect the caller's division: rate, channels and bits / 8 are all at
            // least 1. The upper limit on the rate also lets it fit an int.
            format =
                rate > 0 && rate <= 1000000 && found.channels > 0 && found.bits >= 8 && found.bits % 8 == 0;
            found.rate = static_cast<int>(rate);
            // 16 bytes of the chunk are already read, so only the rest is skipped, plus the
            // padding byte that follows a chunk of odd size: 18 skips 2, and 17 skips 1 and the
            // padding.
            if (fseek(file, static_cast<long>(size) - 16 + (size & 1), SEEK_CUR) != 0)
                break;
        } else if (fseek(file, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
            break;
        }
        at += static_cast<long>(size) + (size & 1);
    }
    fclose(file);
}

}  // namespace

int output_find_standin(char* path, size_t size) {
    // The order decides which library wins when several are there. Reading permission is enough,
    // as it gets loaded and not run; the count passed below must match the list.
    const char* const candidates[] = {PLAYER_BIN_TO_STANDIN "/libdsp_standin.so",
                                      "../dsp_standin/libdsp_standin.so", PLAYER_INSTALLED_STANDIN};
    return output_first(candidates, 3, R_OK, path, size);
}

int output_check_program(const char* path, char* error, size_t errorSize) {
    struct stat info;
    if (stat(path, &info) != 0) {
        int cause = errno;
        snprintf(error, errorSize, "cannot run %s: %s", path,
                 cause == ENOENT ? "no such file" : strerror(cause));
        return -1;
    }
    // Folders need a test of their own: their execute permission means that they may be entered,
    // so the access test below would accept one.
    if (S_ISDIR(info.st_mode)) {
        snprintf(error, errorSize, "cannot run %s: it is a folder", path);
        return -1;
    }
    if (access(path, X_OK) != 0) {
        snprintf(error, errorSize, "cannot run %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

// The folder is checked before the file, so that the message can name the real cause. The folder's
// part of the path is cut out first: "a.png" gives ".", "/a.png" gives "/" and "/x/a.png" gives
// "/x".
int output_check_writable(const char* what, const char* path, char* error, size_t errorSize) {
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s", path);
    char* slash = strrchr(folder, '/');
    if (!slash) {
        snprintf(folder, sizeof folder, ".");
    } else if (slash == folder) {
        folder[1] = '\0';
    } else {
        *slash = '\0';
    }
    struct stat info;
    if (stat(folder, &info) != 0) {
        snprintf(error, errorSize, "cannot write %s %s: its folder %s: %s", what, path, folder,
                 errno == ENOENT ? "no such folder" : strerror(errno));
        return -1;
    }
    if (!S_ISDIR(info.st_mode)) {
        snprintf(error, errorSize, "cannot write %s %s: %s is not a folder", what, path, folder);
        return -1;
    }
    // Adding a file needs both write and search permission on the folder. Both are asked for even
    // when the file already exists.
    if (access(folder, W_OK | X_OK) != 0) {
        snprintf(error, errorSize, "cannot write %s %s: its folder %s: %s", what, path, folder,
                 strerror(errno));
        return -1;
    }
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        snprintf(error, errorSize, "cannot write %s %s: it is a folder", what, path);
        return -1;
    }
    return output_check_file(what, path, error, errorSize);
}

// Fails when there is no capture or when the file is the very one noted before the run: same
// device, inode, size and modification time to the nanosecond. An old capture is thus not reported
// as the result of this run.
int output_capture_written(const PlayOutput* out, CaptureWritten* written) {
    struct stat info;
    if (stat(out->capturePath, &info) != 0)
        return -1;
    const struct stat& before = out->captureBefore;
    if (out->captureExisted && info.st_dev == before.st_dev && info.st_ino == before.st_ino &&
        info.st_size == before.st_size && info.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        info.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        return -1;
    // These values stand when the header cannot be read: the rate in the record if there is one,
    // 16 bits, stereo, and data from byte 44 on.
    written->rate = out->rate > 0 ? out->rate : SOUND_PLAY_RATE;
    written->bits = 16;
    written->channels = 2;
    long dataAt = 44;
    output_capture_header(out->capturePath, written, &dataAt);
    // A file no longer than its header counts as empty instead of giving a negative length. For
    // 88244 bytes at 22050 Hz, 16-bit stereo, 88200 bytes of data divided by 22050 * 2 * 2 make
    // 1.0 second.
    long data = info.st_size > dataAt ? static_cast<long>(info.st_size) - dataAt : 0;
    written->seconds = data / (static_cast<double>(written->rate) * written->channels * (written->bits / 8));
    return 0;
}

int output_choose(const PlayOptions* options, PlayOutput* out, char* error, size_t errorSize) {
    // Everything starts at zero: the later steps rely on empty texts, above all captureProblem,
    // which is filled only when a capture is prepared. This works only while PlayOutput stays a
    // plain struct.
    memset(out, 0, sizeof *out);
    out->mode = options->output;
    if (output_server(options, out, error, errorSize) < 0)
        return -1;
    if (out->mode == outputDsp && output_dsp(error, errorSize) < 0)
        return -1;
    if (options->spectrogramPath &&
        output_check_writable("the spectrogram", options->spectrogramPath, error, errorSize) < 0)
        return -1;
    // Auto prepares the capture as well, so that the fallback has its paths ready and the state of
    // an old capture is noted before the server runs.
    if (out->mode == outputAuto || out->mode == outputCapture)
        output_capture_prepare(options, out);
    if (out->mode == outputCapture) {
        if (out->captureProblem[0]) {
            snprintf(error, errorSize, "%s", out->captureProblem);
            return -1;
        }
        snprintf(out->why, sizeof out->why, "capturing what would be played");
    }
    // This comes last because the list is made from the mode and the paths settled above.
    output_environment(out);
    return 0;
}

// Expects a record that output_choose prepared in auto mode. After a failure the mode and the
// environment are unchanged.
int output_fall_back_to_capture(PlayOutput* out, char* error, size_t errorSize) {
    if (out->captureProblem[0]) {
        snprintf(error, errorSize, "no sound device and no sound server, and no capture: %s",
                 out->captureProblem);
        return -1;
    }
    out->mode = outputCapture;
    snprintf(
        out->why, sizeof out->why,
        "nothing plays here (no /dev/dsp, no sound server, no ALSA card): capturing what would be played");
    // The list made for auto held no entries; now it needs the device choice, the preload and the
    // capture's path.
    output_environment(out);
    return 0;
}
