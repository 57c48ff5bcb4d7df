// Test program: performs a list of operations on "/dev/dsp" and other files and prints one line per step, so
// tests can check the device stand-in's model from outside, as a preloaded program sees it.
//
// Steps: open | open-block | open-readonly | openat | open64 | frag:HEX | fmt:N | stereo:N | channels:N |
// speed:N | space | write:N | timed-write:N | sleep:MS | close | file:PATH (write "hello" there) | pipe-ioctl
// | fork-write:N (a child writes N bytes to the device descriptor it inherited)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Names the errors a step is expected to meet, so that the printed lines can be compared as text.
// Anything else becomes "other".
static const char* errName(int e) {
    switch (e) {
        case EAGAIN:
            return "EAGAIN";
        case EBUSY:
            return "EBUSY";
        case EINVAL:
            return "EINVAL";
        case EIO:
            return "EIO";
        case ENODEV:
            return "ENODEV";
        case ENOTTY:
            return "ENOTTY";
        case EBADF:
            return "EBADF";
        default:
            return "other";
    }
}

// The monotonic clock does not jump when the system time is set, so the difference of two calls is
// a true duration.
static long long nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A negative r is explained by errno as it stands now, so callers must not make another call that
// could change it in between.
static void result(const std::string& step, long r) {
    if (r < 0)
        printf("%s -> -1 %s\n", step.c_str(), errName(errno));
    else
        printf("%s -> %ld\n", step.c_str(), r);
}

int main(int argc, char** argv) {
    // One descriptor is shared by all device steps. Before the first successful open it is -1, so
    // steps that need it fail.
    int fd = -1;
    static char data[1 << 17];
    for (int i = 1; i < argc; i++) {
        std::string step = argv[i];
        std::string name = step.substr(0, step.find(':'));
        // Only the first colon separates, so a path may contain more: "file:/tmp/a:b" gives the
        // argument "/tmp/a:b". Without a colon, name is the whole step and the argument is empty.
        const char* arg = step.find(':') == std::string::npos ? "" : argv[i] + step.find(':') + 1;
        errno = 0;
        if (name == "open" || name == "open-block" || name == "open-readonly" || name == "openat" ||
            name == "open64") {
            int flags = name == "open-readonly" ? O_RDONLY
                        : name == "open-block"  ? O_WRONLY
                                                : O_WRONLY | O_NONBLOCK;
            // The three calls are separate entry points of the C library, and a preloaded library
            // has to catch each of them.
            int r = name == "openat"   ? openat(AT_FDCWD, "/dev/dsp", flags)
                    : name == "open64" ? open64("/dev/dsp", flags)
                                       : open("/dev/dsp", flags);
            // A failed open leaves the earlier descriptor in use. A second successful one takes
            // over without closing the first, so the device can be held open twice.
            if (r >= 0)
                fd = r;
            // Prints "fd" instead of the number, which depends on what else is open.
            printf("%s -> %s\n", step.c_str(), r >= 0 ? "fd" : errName(errno));
        } else if (name == "frag" || name == "fmt" || name == "stereo" || name == "channels" ||
                   name == "speed") {
            unsigned long request = name == "frag"       ? SNDCTL_DSP_SETFRAGMENT
                                    : name == "fmt"      ? SNDCTL_DSP_SETFMT
                                    : name == "stereo"   ? SNDCTL_DSP_STEREO
                                    : name == "channels" ? SNDCTL_DSP_CHANNELS
                                                         : SNDCTL_DSP_SPEED;
            // Base 0 takes decimal as well as hex with 0x in front, and a missing argument becomes
            // 0.
            int value = static_cast<int>(strtol(arg, nullptr, 0));
            // The call may change value, so the line shows the setting that came back, not the one
            // asked for.
            int r = ioctl(fd, request, &value);
            if (r < 0)
                result(step, r);
            else
                printf("%s -> %d %d\n", step.c_str(), r, value);
        } else if (name == "space") {
            audio_buf_info info;
            memset(&info, 0, sizeof info);
            int r = ioctl(fd, SNDCTL_DSP_GETOSPACE, &info);
            if (r < 0)
                result(step, r);
            else
                printf("space -> %d fragments=%d fragstotal=%d fragsize=%d bytes=%d\n", r, info.fragments,
                       info.fragstotal, info.fragsize, info.bytes);
        } else if (name == "write" || name == "timed-write") {
            size_t n = static_cast<size_t>(atol(arg));
            // Gives a known pattern: 0, 7, 14 and so on, wrapping at 256, so that byte 37 is 259 -
            // 256 = 3.
            for (size_t k = 0; k < n && k < sizeof data; k++)
                data[k] = static_cast<char>(k * 7);
            // Taken after the buffer is filled, so the time covers the write and not the
            // preparation.
            long long start = nowUs();
            ssize_t r = write(fd, data, n);
            if (name == "timed-write")
                printf("%s -> %ld us=%lld\n", step.c_str(), static_cast<long>(r), nowUs() - start);
            else
                result(step, static_cast<long>(r));
        } else if (name == "sleep") {
            usleep(static_cast<useconds_t>(atol(arg) * 1000));
        } else if (name == "close") {
            // fd keeps the closed number, so later steps can show what happens on a closed
            // descriptor.
            result(step, close(fd));
        } else if (name == "file") {
            int f = open(arg, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            long r = f < 0 ? -1 : write(f, "hello", 5);
            // Skipped after a failed open, so that errno still holds the reason when result prints
            // it.
            if (f >= 0)
                close(f);
            result(step, r);
        } else if (name == "pipe-ioctl") {
            int p[2];
            if (pipe(p) != 0)
                return 2;
            termios t;
            // A pipe is no terminal, so the kernel answers ENOTTY. Any other result means the call
            // did not reach it unchanged.
            result(step, ioctl(p[1], TCGETS, &t));
            close(p[0]);
            close(p[1]);
        } else if (name == "fork-write") {
            size_t n = static_cast<size_t>(atol(arg));
            pid_t child = fork();
            // _exit leaves the stdio buffers copied from the parent unflushed, so no line is
            // printed twice. A short write counts as failed.
            if (child == 0)
                _exit(write(fd, data, n) == static_cast<ssize_t>(n) ? 0 : 1);
            int status = 0;
            waitpid(child, &status, 0);
            printf("%s -> child %s\n", step.c_str(),
                   WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "wrote all" : "failed");
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        // Each line is out before the next step starts, even if that step blocks or the program is
        // killed.
        fflush(stdout);
    }
    // Steps that failed do not change the exit code; they show only in their lines. 2 is kept for
    // an unknown step or a pipe that could not be made.
    return 0;
}
