/* Preload library that plays the part of the OSS device "/dev/dsp" for programs that have none: a real-time
 * playback model with a capture file, scripted failures and a request log, all steered by DSP_STANDIN_*. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* Interposes the C library's open, ioctl, write and close entries and answers those for one device
   path from a model in memory, passing the others to the real functions. Opening reads the script
   from the environment, resets the model and hands out a descriptor on /dev/null, by which later
   calls are recognised. Writes append to the capture and raise the count of bytes written; drain
   derives the bytes played from the monotonic clock, and the difference is what the buffer holds.
   All of this lives in the single dev structure, which has no locking and belongs to the process
   that opened the device. */
#define DEVICE_PATH "/dev/dsp"
#define MAX_BUFFER_BYTES 65536
/* Script entries beyond this limit and the next one are not read. */
#define MAX_SCRIPTED_SPACE 256
#define MAX_FAILURES 16

/* Requests that can be made to fail, in the order of the names below. */
enum { REQ_OPEN, REQ_SETFRAGMENT, REQ_GETOSPACE, REQ_SETFMT, REQ_STEREO, REQ_SPEED, REQ_WRITE, REQ_COUNT };
static const char* const requestNames[REQ_COUNT] = {"open",   "SETFRAGMENT", "GETOSPACE", "SETFMT",
                                                    "STEREO", "SPEED",       "write"};

/* WRITE_REFUSE fails every non-empty write with EAGAIN; WRITE_SHORT offers the buffer only half of
   the bytes given. */
enum { WRITE_NORMAL, WRITE_REFUSE, WRITE_SHORT };

/* One entry of DSP_STANDIN_FAIL: "write@3" fails only the third write, plain "write" fails each
   one. */
struct Failure {
    int request;
    long call; /* 1-based call number of that request; 0: every call */
};

/* State of the one device that can be open at a time. Bytes queued are written minus played; both
   counts are 64 bits wide because they grow for as long as the device stays open. */
struct Device {
    int open; /* 1 while the program holds the descriptor */
    int fd;   /* the real descriptor standing for the device */
    int nonBlocking;
    pid_t owner; /* children after fork share the descriptor but not the model */
    /* configuration */
    int fragmentSize;
    int fragmentCount;
    int format; /* AFMT_U8 or AFMT_S16_LE */
    int channels;
    int rate;
    /* playback model: bytes accepted and bytes played so far; playing runs from runStart */
    int64_t written;
    int64_t played;
    int playing;
    struct timespec runStart;
    int64_t runBase;          /* played at runStart */
    struct timespec openedAt; /* underruns are logged by their time since the open */
    /* scripting */
    int noDrain;
    long lateStartMs; /* the first run begins this long after the first write */
    long onlyRate;    /* DSP_STANDIN_RATE: the one rate SPEED gives, 0: any */
    int writeMode;
    /* Scripted answers to GETOSPACE, used in order; the last one is repeated once the list is used
       up. */
    int space[MAX_SCRIPTED_SPACE];
    int spaceCount;
    int spaceNext;
    struct Failure failures[MAX_FAILURES];
    int failureCount;
    /* Counted afresh from each open, except for the opens themselves, which deviceOpen fills in
       from openCalls. */
    long calls[REQ_COUNT];
    /* output files; -1 when not asked for */
    int captureFd;
    int logFd;
};

/* Descriptors start at -1 because 0 is a valid one. */
static struct Device dev = {.fd = -1, .captureFd = -1, .logFd = -1};
/* Kept outside dev's per-open counts so that "open@2" means the second open of the process. */
static long openCalls;

/* These pointers stay null until RESOLVE fills them at the first use of each. */
static int (*realOpen)(const char*, int, ...);
static int (*realOpen64)(const char*, int, ...);
static int (*realOpenat)(int, const char*, int, ...);
static int (*realOpenat64)(int, const char*, int, ...);
static int (*realOpen2)(const char*, int);
static int (*realOpen64_2)(const char*, int);
static int (*realOpenat2)(int, const char*, int);
static int (*realOpenat64_2)(int, const char*, int);
static int (*realIoctl)(int, unsigned long, ...);
static ssize_t (*realWrite)(int, const void*, size_t);
static int (*realClose)(int);

static void* nextSymbol(const char* name) {
    /* RTLD_NEXT searches the libraries after this one; a plain lookup could find the functions
       defined here and recurse without end. */
    return dlsym(RTLD_NEXT, name);
}

/* Stores through a void** because ISO C defines no conversion from an object pointer to a function
   pointer. */
#define RESOLVE(var, name)                        \
    do {                                          \
        if (!(var))                               \
            *(void**)(&(var)) = nextSymbol(name); \
    } while (0)

/* Reaches the C library's write without the device check, for log lines as well as for the
   program's other descriptors. */
static ssize_t rawWrite(int fd, const void* data, size_t n) {
    RESOLVE(realWrite, "write");
    return realWrite(fd, data, n);
}

/* Writing the log can change errno, so the failure paths of the device set errno after logging,
   not before. */
static void logLine(const char* fmt, ...) {
    if (dev.logFd < 0)
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    /* vsnprintf returns the length it wanted, which may exceed the buffer. At most 254 characters
       are kept, and the newline then takes index 254 of the 256. */
    if (n > (int)sizeof line - 2)
        n = (int)sizeof line - 2;
    line[n++] = '\n';
    /* The whole line goes out in one write on a descriptor opened with O_APPEND, so it lands at
       the current end of the log. */
    ssize_t r = rawWrite(dev.logFd, line, (size_t)n);
    (void)r;
}

/* ---- scripting ---- */

static void parseSpace(const char* text) {
    /* An unset or empty variable leaves the count at 0, and GETOSPACE then answers from the model. */
    dev.spaceCount = 0;
    dev.spaceNext = 0;
    while (text && *text && dev.spaceCount < MAX_SCRIPTED_SPACE) {
        char* end;
        long v = strtol(text, &end, 10);
        /* Nothing numeric here: parsing stops, and the values read so far stay in force. */
        if (end == text)
            break;
        dev.space[dev.spaceCount++] = (int)v;
        text = *end == ',' ? end + 1 : end;
    }
}

static void parseFailures(const char* text) {
    dev.failureCount = 0;
    while (text && *text && dev.failureCount < MAX_FAILURES) {
        /* The name ends at a comma or an "@". In "SETFMT,write@3" the first entry gets call 0,
           meaning every call, and the second gets call 3. */
        size_t len = strcspn(text, ",@");
        struct Failure f = {-1, 0};
        for (int i = 0; i < REQ_COUNT; i++)
            if (strlen(requestNames[i]) == len && strncmp(text, requestNames[i], len) == 0)
                f.request = i;
        text += len;
        if (*text == '@') {
            char* end;
            f.call = strtol(text + 1, &end, 10);
            text = end;
        }
        /* An unknown name is dropped without using up one of the slots. */
        if (f.request >= 0)
            dev.failures[dev.failureCount++] = f;
        /* Skips whatever follows the number, so the next entry starts cleanly after its comma. */
        text += strcspn(text, ",");
        if (*text == ',')
            text++;
    }
}

/* Counts a call of request and says whether the script makes it fail. */
static int scriptedFailure(int request) {
    /* Counts before comparing, which makes the first call number 1; calls that succeed are counted
       too. */
    long call = ++dev.calls[request];
    for (int i = 0; i < dev.failureCount; i++)
        if (dev.failures[i].request == request && (dev.failures[i].call == 0 || dev.failures[i].call == call))
            return 1;
    return 0;
}

/* Runs at every open, so a change the program makes to its environment takes effect at the next
   one. */
static void readScript(void) {
    const char* s;
    memset(dev.calls, 0, sizeof dev.calls);
    parseFailures(getenv("DSP_STANDIN_FAIL"));
    parseSpace(getenv("DSP_STANDIN_SPACE"));
    s = getenv("DSP_STANDIN_NODRAIN");
    /* Any non-empty value except "0" switches draining off. */
    dev.noDrain = s && *s && strcmp(s, "0") != 0;
    s = getenv("DSP_STANDIN_LATESTART");
    dev.lateStartMs = s ? strtol(s, NULL, 10) : 0;
    /* A delay outside 0 to 60000 ms counts as no delay. */
    if (dev.lateStartMs < 0 || dev.lateStartMs > 60000)
        dev.lateStartMs = 0;
    s = getenv("DSP_STANDIN_RATE");
    dev.onlyRate = s ? strtol(s, NULL, 10) : 0;
    /* A rate outside the range SPEED itself allows is treated as not set. */
    if (dev.onlyRate < 4000 || dev.onlyRate > 192000)
        dev.onlyRate = 0;
    s = getenv("DSP_STANDIN_WRITE");
    dev.writeMode = WRITE_NORMAL;
    if (s && strcmp(s, "refuse") == 0)
        dev.writeMode = WRITE_REFUSE;
    else if (s && strcmp(s, "short") == 0)
        dev.writeMode = WRITE_SHORT;
}

/* ---- playback model ---- */

static int bytesPerFrame(void) {
    /* For example, 16-bit stereo gives 2 * 2 = 4 bytes. */
    return dev.channels * (dev.format == AFMT_U8 ? 1 : 2);
}

static int bufferBytes(void) {
    return dev.fragmentSize * dev.fragmentCount;
}

static int64_t elapsedNs(const struct timespec* from, const struct timespec* to) {
    /* The result is negative when to lies before from, which drain relies on for a late start.
       From 1.9 s to 2.1 s it gives 1000000000 - 800000000, that is 200 ms. */
    return (int64_t)(to->tv_sec - from->tv_sec) * 1000000000 + (to->tv_nsec - from->tv_nsec);
}

/* Brings played up to the present; a device that runs out of data stops until the next write. */
static void drain(void) {
    /* With draining off, played never moves, so the buffer fills once and then stays full. */
    if (!dev.playing || dev.noDrain)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = elapsedNs(&dev.runStart, &now);
    if (ns < 0)
        ns = 0; /* a late start still to come */
    int64_t byteRate = (int64_t)dev.rate * bytesPerFrame();
    /* Whole seconds and the remainder are multiplied separately, since ns * byteRate in one
       product would overflow 64 bits after about 3.3 hours at 768000 bytes a second. At 44100
       bytes a second, 1.5 s gives 44100 + 22050 = 66150 bytes. */
    int64_t played = dev.runBase + (ns / 1000000000) * byteRate + (ns % 1000000000) * byteRate / 1000000000;
    if (played >= dev.written) {
        dev.played = dev.written;
        dev.playing = 0;
        /* when the last byte went out, so the next write can tell how long the device stood empty */
        int64_t at = (dev.written - dev.runBase) * 1000000000 / byteRate;
        dev.runStart.tv_sec += at / 1000000000;
        dev.runStart.tv_nsec += at % 1000000000;
        /* Both parts were below one second, so a single carry is enough to normalise the sum. */
        if (dev.runStart.tv_nsec >= 1000000000) {
            dev.runStart.tv_sec++;
            dev.runStart.tv_nsec -= 1000000000;
        }
    } else {
        dev.played = played;
    }
}

/* Not a plain query: it calls drain, which may end the current run. With a buffer of 65536 bytes,
   10000 written and 4000 played, 59536 are free. */
static int freeBytes(void) {
    drain();
    int64_t queued = dev.written - dev.played;
    return bufferBytes() - (int)queued;
}

/* ---- capture file ---- */

static void putLe16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void putLe32(unsigned char* p, uint32_t v) {
    putLe16(p, v & 0xffff);
    putLe16(p + 2, v >> 16);
}

/* Rewrites the header for the bytes captured so far, so the file is a valid WAV file after every write. */
static void captureHeader(void) {
    if (dev.captureFd < 0)
        return;
    /* The limit is 0x7fffffff less the 44 header bytes, so the sizes stated in the header stay
       within a signed 32-bit range however much is captured. */
    int64_t data = dev.written > 0x7fffffd3 ? 0x7fffffd3 : dev.written;
    int bits = dev.format == AFMT_U8 ? 8 : 16;
    unsigned char h[44];
    memcpy(h, "RIFF", 4);
    /* The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data. */
    putLe32(h + 4, (uint32_t)(36 + data));
    memcpy(h + 8, "WAVEfmt ", 8);
    putLe32(h + 16, 16);
    /* Format code 1 is uncompressed PCM. */
    putLe16(h + 20, 1);
    putLe16(h + 22, (unsigned)dev.channels);
    putLe32(h + 24, (uint32_t)dev.rate);
    putLe32(h + 28, (uint32_t)(dev.rate * bytesPerFrame()));
    putLe16(h + 32, (unsigned)bytesPerFrame());
    putLe16(h + 34, (unsigned)bits);
    memcpy(h + 36, "data", 4);
    putLe32(h + 40, (uint32_t)data);
    /* pwrite takes an explicit offset and is not interposed here, so rewriting the header disturbs
       no file position. */
    ssize_t r = pwrite(dev.captureFd, h, sizeof h, 0);
    (void)r;
}

static void captureAppend(const void* data, size_t n) {
    if (dev.captureFd < 0 || n == 0)
        return;
    /* The offset comes from written, so this must run before deviceTake adds the new bytes to it. */
    ssize_t r = pwrite(dev.captureFd, data, n, 44 + dev.written);
    (void)r;
}

/* ---- the device ---- */

static int isDevicePath(const char* path) {
    /* Only this exact spelling matches; "/dev/dsp1" or a relative path goes to the real open. */
    return path && strcmp(path, DEVICE_PATH) == 0;
}

static int isDevice(int fd) {
    /* The owner test makes a forked child's calls on the inherited descriptor go to /dev/null
       instead of into its stale copy of the model. */
    return dev.open && fd >= 0 && fd == dev.fd && dev.owner == getpid();
}

static int openFile(const char* path, int flags, mode_t mode) {
    RESOLVE(realOpen, "open");
    /* Uses the real open, so log, capture and /dev/null do not pass through the interposed one.
       The mode has no effect unless a file is created. */
    return realOpen(path, flags, mode);
}

static int deviceOpen(int flags) {
    openCalls++;
    readScript();
    const char* logPath = getenv("DSP_STANDIN_LOG");
    /* Opened before any failure is decided, so that refused opens are logged too. It stays open
       across later opens of the device. */
    if (dev.logFd < 0 && logPath && *logPath)
        dev.logFd = openFile(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    /* readScript has just zeroed the counts; one less is stored because scriptedFailure adds one. */
    dev.calls[REQ_OPEN] = openCalls - 1;
    if (scriptedFailure(REQ_OPEN)) {
        logLine("open " DEVICE_PATH " flags=%#x -> -1 ENODEV (scripted)", flags);
        errno = ENODEV;
        return -1;
    }
    /* A second open in the same process is busy, but a forked child may open a device of its own. */
    if (dev.open && dev.owner == getpid()) {
        logLine("open " DEVICE_PATH " flags=%#x -> -1 EBUSY", flags);
        errno = EBUSY;
        return -1;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        logLine("open " DEVICE_PATH " flags=%#x -> -1 EINVAL (playback only)", flags);
        errno = EINVAL;
        return -1;
    }
    /* A real descriptor gives the program a number that the kernel reserves and that other system
       calls accept. Non-blocking and close-on-exec carry over from the caller's flags. */
    int fd = openFile("/dev/null", O_WRONLY | (flags & (O_NONBLOCK | O_CLOEXEC)), 0);
    if (fd < 0)
        return -1;
    dev.open = 1;
    dev.fd = fd;
    dev.nonBlocking = (flags & O_NONBLOCK) != 0;
    dev.owner = getpid();
    /* Until configured, the device has 16 fragments of 4096 bytes and plays 8-bit mono at 8000 Hz,
       so a full buffer lasts about 8.2 seconds. */
    dev.fragmentSize = 4096;
    dev.fragmentCount = 16;
    dev.format = AFMT_U8;
    dev.channels = 1;
    dev.rate = 8000;
    dev.written = 0;
    dev.played = 0;
    dev.playing = 0;
    dev.runBase = 0;
    clock_gettime(CLOCK_MONOTONIC, &dev.openedAt);
    const char* capturePath = getenv("DSP_STANDIN_CAPTURE");
    /* Closing the device leaves the capture descriptor open, so the next open releases it. The
       file is truncated then: with an unchanged path it holds only the latest session. */
    if (dev.captureFd >= 0) {
        RESOLVE(realClose, "close");
        realClose(dev.captureFd);
    }
    dev.captureFd = -1;
    if (capturePath && *capturePath)
        dev.captureFd = openFile(capturePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    captureHeader();
    logLine("open " DEVICE_PATH " flags=%#x -> %d", flags, fd);
    return fd;
}

static int failRequest(const char* name, int err) {
    logLine("%s -> -1 %s (scripted)", name, err == EINVAL ? "EINVAL" : "EIO");
    errno = err;
    return -1;
}

static int deviceIoctl(unsigned long request, void* arg) {
    /* Most requests read or return one int through arg; GETOSPACE takes it as an audio_buf_info
       instead. */
    int* value = (int*)arg;
    switch (request) {
        case SNDCTL_DSP_SETFRAGMENT: {
            if (scriptedFailure(REQ_SETFRAGMENT))
                return failRequest("SETFRAGMENT", EINVAL);
            int asked = *value;
            /* Only before playback starts, as drivers do; later requests are accepted and ignored. */
            if (dev.written == 0) {
                /* The low half is the base-2 logarithm of the fragment size, the high half the
                   number of fragments: 0x00040009 asks for 4 fragments of 512 bytes. */
                int shift = asked & 0xffff;
                int count = (asked >> 16) & 0xffff;
                if (shift < 4)
                    shift = 4;
                if (shift > 15)
                    shift = 15;
                if (count < 2)
                    count = 2;
                int size = 1 << shift;
                /* Shrinks the count to fit the limit: 32767 fragments of 4096 bytes become 16.
                   Even the largest size, 32768, still leaves 2. */
                if ((int64_t)count * size > MAX_BUFFER_BYTES)
                    count = MAX_BUFFER_BYTES / size < 2 ? 2 : MAX_BUFFER_BYTES / size;
                dev.fragmentSize = size;
                dev.fragmentCount = count;
            }
            logLine("SETFRAGMENT %#x -> 0 fragments=%d size=%d", asked, dev.fragmentCount, dev.fragmentSize);
            return 0;
        }
        case SNDCTL_DSP_GETOSPACE: {
            if (scriptedFailure(REQ_GETOSPACE))
                return failRequest("GETOSPACE", EIO);
            audio_buf_info* info = (audio_buf_info*)arg;
            /* Evaluated even when a scripted value replaces it, which keeps the playback model up
               to date. */
            int bytes = freeBytes();
            if (dev.spaceCount > 0) {
                bytes = dev.space[dev.spaceNext];
                if (dev.spaceNext < dev.spaceCount - 1)
                    dev.spaceNext++;
            }
            /* Only whole fragments count: 10000 free bytes with 4096-byte fragments give 2. A
               negative scripted value is reported in bytes as it stands, with 0 fragments. */
            info->fragments = bytes > 0 ? bytes / dev.fragmentSize : 0;
            info->fragstotal = dev.fragmentCount;
            info->fragsize = dev.fragmentSize;
            info->bytes = bytes;
            logLine("GETOSPACE -> 0 fragments=%d fragstotal=%d fragsize=%d bytes=%d", info->fragments,
                    info->fragstotal, info->fragsize, info->bytes);
            return 0;
        }
        case SNDCTL_DSP_SETFMT: {
            if (scriptedFailure(REQ_SETFMT))
                return failRequest("SETFMT", EINVAL);
            int asked = *value;
            /* AFMT_QUERY reports the current format without changing it. Any format other than
               AFMT_U8 becomes AFMT_S16_LE, and the value written back tells the caller so. */
            if (asked != AFMT_QUERY)
                dev.format = asked == AFMT_U8 ? AFMT_U8 : AFMT_S16_LE;
            *value = dev.format;
            logLine("SETFMT %d -> 0 %d", asked, *value);
            return 0;
        }
        case SNDCTL_DSP_STEREO: {
            if (scriptedFailure(REQ_STEREO))
                return failRequest("STEREO", EINVAL);
            int asked = *value;
            /* STEREO answers with 0 or 1, whereas CHANNELS below answers with the number of
               channels. */
            dev.channels = asked ? 2 : 1;
            *value = dev.channels - 1;
            logLine("STEREO %d -> 0 %d", asked, *value);
            return 0;
        }
        case SNDCTL_DSP_CHANNELS: {
            int asked = *value;
            dev.channels = asked == 1 ? 1 : 2;
            *value = dev.channels;
            logLine("CHANNELS %d -> 0 %d", asked, *value);
            return 0;
        }
        case SNDCTL_DSP_SPEED: {
            if (scriptedFailure(REQ_SPEED))
                return failRequest("SPEED", EINVAL);
            int asked = *value;
            /* A scripted rate overrides whatever was asked: with 22050 set, a request for 11025
               returns 22050. Otherwise the request is clamped to 4000 to 192000. */
            dev.rate = dev.onlyRate     ? (int)dev.onlyRate
                       : asked < 4000   ? 4000
                       : asked > 192000 ? 192000
                                        : asked;
            *value = dev.rate;
            logLine("SPEED %d -> 0 %d", asked, *value);
            return 0;
        }
        case SNDCTL_DSP_GETBLKSIZE:
            *value = dev.fragmentSize;
            logLine("GETBLKSIZE -> 0 %d", *value);
            return 0;
        case SNDCTL_DSP_GETFMTS:
            *value = AFMT_U8 | AFMT_S16_LE;
            logLine("GETFMTS -> 0 %#x", *value);
            return 0;
        /* Buffer size less free space is the number of bytes accepted but not yet played. */
        case SNDCTL_DSP_GETODELAY:
            *value = bufferBytes() - freeBytes();
            logLine("GETODELAY -> 0 %d", *value);
            return 0;
        case SNDCTL_DSP_RESET:
            /* played must be current before the queue is dropped. Moving written back also makes
               the next capture data overwrite the bytes that were never played. */
            drain();
            dev.written = dev.played;
            dev.playing = 0;
            logLine("RESET -> 0");
            return 0;
        default:
            logLine("request %#lx -> -1 EINVAL", request);
            errno = EINVAL;
            return -1;
    }
}

/* How many of n bytes the buffer takes now. */
static size_t writableNow(size_t n) {
    int space = freeBytes();
    /* Tested before the cast below, where a negative value would turn into a huge size_t. */
    if (space <= 0)
        return 0;
    return n < (size_t)space ? n : (size_t)space;
}

/* Callers pass no more than writableNow allowed. An empty piece must return at once, or it would
   start a run without data. */
static void deviceTake(const void* data, size_t n) {
    if (n == 0)
        return;
    captureAppend(data, n);
    if (!dev.playing) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* The gap began when the last byte went out (runStart, moved there by drain); in the capture, which
           holds no silence for it, it falls between the frames written so far and the next ones. */
        if (dev.written > 0 && !dev.noDrain)
            logLine("underrun %lld ms at %lld ms after open, capture frame %lld",
                    (long long)(elapsedNs(&dev.runStart, &now) / 1000000),
                    (long long)(elapsedNs(&dev.openedAt, &dev.runStart) / 1000000),
                    (long long)(dev.written / bytesPerFrame()));
        /* Only the first run is delayed. A clock at 990 ms plus 50 ms makes 1040000000 ns, carried
           into one second and 40 ms; until that moment drain counts no time as elapsed. */
        if (dev.written == 0 && dev.lateStartMs > 0) {
            int64_t at = (int64_t)now.tv_nsec + (int64_t)dev.lateStartMs * 1000000;
            now.tv_sec += (time_t)(at / 1000000000);
            now.tv_nsec = (long)(at % 1000000000);
            logLine("late start %ld ms", dev.lateStartMs);
        }
        dev.playing = 1;
        dev.runStart = now;
        /* The new run counts on from what was already played, with its clock starting at runStart. */
        dev.runBase = dev.played;
    }
    dev.written += (int64_t)n;
    captureHeader();
}

static ssize_t standinWrite(const void* data, size_t n) {
    if (n == 0) {
        logLine("write 0 -> 0");
        return 0;
    }
    /* A scripted refusal takes nothing whatever room there is, as an emulation does whose free space said
       there was room before its own thread passed on what it held. */
    if (scriptedFailure(REQ_WRITE) || dev.writeMode == WRITE_REFUSE) {
        logLine("write %zu -> -1 EAGAIN (scripted)", n);
        errno = EAGAIN;
        return -1;
    }
    /* In short mode a write of 100 bytes offers only 50, and the caller sees that smaller count. */
    size_t wanted = dev.writeMode == WRITE_SHORT ? n / 2 : n;
    /* With draining off a full buffer never empties, so waiting would not end; such a device is
       handled like a non-blocking one. */
    if (!dev.nonBlocking && !dev.noDrain) {
        /* A blocking device waits until it has taken all of it. */
        size_t done = 0;
        for (;;) {
            size_t part = writableNow(wanted - done);
            deviceTake((const char*)data + done, part);
            done += part;
            if (done >= wanted)
                break;
            /* Sleeps 2 ms between attempts so that waiting for room does not keep the processor
               busy. */
            struct timespec pause = {0, 2000000};
            nanosleep(&pause, NULL);
        }
        logLine("write %zu -> %zu", n, done);
        return (ssize_t)done;
    }
    size_t taken = writableNow(wanted);
    if (taken == 0) {
        logLine("write %zu -> -1 EAGAIN", n);
        errno = EAGAIN;
        return -1;
    }
    /* When only part fits, that part is taken and its size returned; the caller has to send the
       rest again. */
    deviceTake(data, taken);
    logLine("write %zu -> %zu", n, taken);
    return (ssize_t)taken;
}

/* ---- interposed C library entries ---- */

#define MODE_ARG(flags, mode)                    \
    do {                                         \
        if ((flags) & (O_CREAT | __O_TMPFILE)) { \
            va_list ap;                          \
            va_start(ap, flags);                 \
            mode = (mode_t)va_arg(ap, int);      \
            va_end(ap);                          \
        }                                        \
    } while (0)

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    /* The mode is fetched only if the flags call for one, because reading a variadic argument that
       was not passed is undefined. */
    MODE_ARG(flags, mode);
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpen, "open");
    return realOpen(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARG(flags, mode);
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpen64, "open64");
    return realOpen64(path, flags, mode);
}

/* dirFd plays no part for the device, whose path is absolute. */
int openat(int dirFd, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARG(flags, mode);
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpenat, "openat");
    return realOpenat(dirFd, path, flags, mode);
}

int openat64(int dirFd, const char* path, int flags, ...) {
    mode_t mode = 0;
    MODE_ARG(flags, mode);
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpenat64, "openat64");
    return realOpenat64(dirFd, path, flags, mode);
}

/* glibc's fortified headers route some two-argument opens here, so without this and its three
   siblings such programs would miss the device. */
int __open_2(const char* path, int flags) {
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpen2, "__open_2");
    return realOpen2(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpen64_2, "__open64_2");
    return realOpen64_2(path, flags);
}

int __openat_2(int dirFd, const char* path, int flags) {
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpenat2, "__openat_2");
    return realOpenat2(dirFd, path, flags);
}

int __openat64_2(int dirFd, const char* path, int flags) {
    if (isDevicePath(path))
        return deviceOpen(flags);
    RESOLVE(realOpenat64_2, "__openat64_2");
    return realOpenat64_2(dirFd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    /* Only the descriptor owned by the model is answered here; requests on other files reach the
       kernel unchanged. */
    if (isDevice(fd))
        return deviceIoctl(request, arg);
    RESOLVE(realIoctl, "ioctl");
    return realIoctl(fd, request, arg);
}

ssize_t write(int fd, const void* data, size_t n) {
    if (isDevice(fd))
        return standinWrite(data, n);
    return rawWrite(fd, data, n);
}

int close(int fd) {
    RESOLVE(realClose, "close");
    if (isDevice(fd)) {
        /* The model is settled and the header written while the device still counts as open. Bytes
           still queued are not waited for. */
        drain();
        captureHeader();
        dev.open = 0;
        /* Forgetting the number keeps a later file that is given the same descriptor from being
           taken for the device. */
        dev.fd = -1;
        int r = realClose(fd);
        logLine("close -> %d", r);
        return r;
    }
    return realClose(fd);
}

/* The header is already valid after each write; this covers a program that never wrote. */
__attribute__((destructor)) static void standinExit(void) {
    /* The owner test keeps a forked child from rewriting the parent's capture header with its own
       outdated counts when it exits. */
    if (dev.open && dev.owner == getpid())
        captureHeader();
}
