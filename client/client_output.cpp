// What the server prints: it goes to a file the library reads back (the caller's log, or a private file whose
// text is copied to a log that is no regular file), so messages reach the library while the server runs.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client_internal.h"

namespace {

// An unnamed file that only this process can read: it vanishes with the last descriptor.
int client_private_file(const char* dir) {
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/sound_client.XXXXXX", dir) >= static_cast<int>(sizeof path))
        return -1;
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        unlink(path);
    return fd;
}

}  // namespace

int client_output_open(SoundClient* client, const char* logPath) {
    client_output_close(client);
    if (logPath) {
        int fd = open(logPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EACCES)
            fd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            client_fail(client, "cannot create %s: %s", logPath, strerror(errno));
            return -1;
        }
        struct stat info;
        bool readable = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        if (readable && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            client->outputFd = fd;
            return 0;
        }
        client->teeFd = fd;
    }
    const char* dir = getenv("TMPDIR");
    int fd = dir && dir[0] == '/' ? client_private_file(dir) : -1;
    if (fd < 0)
        fd = client_private_file("/tmp");
    if (fd < 0) {
        client_fail(client, "cannot create a file for the server's output: %s", strerror(errno));
        client_output_close(client);
        return -1;
    }
    client->outputFd = fd;
    return 0;
}

long long client_output_size(const SoundClient* client) {
    struct stat info;
    if (client->outputFd < 0 || fstat(client->outputFd, &info) != 0)
        return 0;
    return static_cast<long long>(info.st_size);
}

size_t client_output_read(const SoundClient* client, long long from, long long to, char* text, size_t size) {
    size_t n = 0;
    while (client->outputFd >= 0 && from + static_cast<long long>(n) < to && n + 1 < size) {
        size_t want = size - 1 - n;
        long long left = to - from - static_cast<long long>(n);
        if (static_cast<long long>(want) > left)
            want = static_cast<size_t>(left);
        ssize_t got = pread(client->outputFd, text + n, want, from + static_cast<long long>(n));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    if (size > 0) {
        // A NUL in the output would hide what follows it.
        for (size_t i = 0; i < n; i++)
            if (text[i] == '\0')
                text[i] = ' ';
        text[n] = '\0';
    }
    return n;
}

void client_output_copy(SoundClient* client) {
    if (client->teeFd < 0)
        return;
    // Several threads may wait on the server at once; each piece is copied once.
    pthread_mutex_lock(&client->outputLock);
    long long end = client_output_size(client);
    while (client->outputCopied < end) {
        char chunk[4096];
        size_t n = client_output_read(client, client->outputCopied, end, chunk, sizeof chunk);
        if (n == 0)
            break;
        ssize_t written = write(client->teeFd, chunk, n);
        if (written < 0 && errno == EINTR)
            continue;
        // A log that takes nothing more (a full disk, a reader gone) loses the text, never the client.
        if (written <= 0) {
            client->outputCopied = end;
            break;
        }
        client->outputCopied += written;
    }
    pthread_mutex_unlock(&client->outputLock);
}

void client_output_close(SoundClient* client) {
    client_output_copy(client);
    if (client->outputFd >= 0)
        close(client->outputFd);
    if (client->teeFd >= 0)
        close(client->teeFd);
    client->outputFd = -1;
    client->teeFd = -1;
    client->outputTaken = 0;
    client->outputCopied = 0;
}

int client_take_output(SoundClient* client, char* text, size_t size) {
    if (!client_buffer_valid(client, "client_take_output", text, size))
        return SOUND_INVALID;
    client_output_copy(client);
    pthread_mutex_lock(&client->outputLock);
    size_t n = client_output_read(client, client->outputTaken, client_output_size(client), text, size);
    client->outputTaken += static_cast<long long>(n);
    pthread_mutex_unlock(&client->outputLock);
    return static_cast<int>(n);
}
