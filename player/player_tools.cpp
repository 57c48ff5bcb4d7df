// sound_play's helpers around outside programs and its scratch folder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "player_tools.h"

int tools_run(const char* const* argv, const char* outputPath, char* error, size_t errorSize) {
    int fd = outputPath ? open(outputPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                        : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(error, errorSize, "cannot open %s: %s", outputPath ? outputPath : "/dev/null",
                 strerror(errno));
        return -1;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(fd);
        snprintf(error, errorSize, "cannot start %s: %s", argv[0], strerror(errno));
        return -1;
    }
    if (pid == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            snprintf(error, errorSize, "lost %s: %s", argv[0], strerror(errno));
            return -1;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        snprintf(error, errorSize, "%s could not be run (is it installed?)", argv[0]);
    else if (WIFEXITED(status))
        snprintf(error, errorSize, "%s failed with status %d", argv[0], WEXITSTATUS(status));
    else
        snprintf(error, errorSize, "%s was ended by signal %d", argv[0], WTERMSIG(status));
    return -1;
}

int tools_make_workdir(char* path, size_t size) {
    const char* base = getenv("TMPDIR");
    if (!base || base[0] != '/')
        base = "/tmp";
    snprintf(path, size, "%s/sound_play.XXXXXX", base);
    return mkdtemp(path) ? 0 : -1;
}

void tools_remove_workdir(const char* path) {
    DIR* dir = opendir(path);
    if (dir) {
        int dirFd = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlinkat(dirFd, entry->d_name, 0);
        }
        closedir(dir);
    }
    rmdir(path);
}

long tools_read_from(const char* path, long offset, char* text, size_t size) {
    text[0] = '\0';
    FILE* file = fopen(path, "r");
    if (!file)
        return offset;
    if (fseek(file, offset, SEEK_SET) == 0) {
        size_t n = fread(text, 1, size - 1, file);
        text[n] = '\0';
        // A NUL in the log would hide what follows it.
        for (size_t i = 0; i < n; i++)
            if (text[i] == '\0')
                text[i] = ' ';
        offset += static_cast<long>(n);
    }
    fclose(file);
    return offset;
}

void tools_relay(const char* text) {
    const char* line = text;
    while (*line) {
        size_t n = strcspn(line, "\n");
        if (n > 0 && strspn(line, " \t") < n)
            printf("    | %.*s\n", static_cast<int>(n), line);
        line += n;
        if (*line == '\n')
            line++;
    }
}

int tools_spectrogram(const char* wav, const char* png, const char* title, char* error, size_t errorSize) {
    const char* argv[] = {"sox",  wav,  "-n",  "spectrogram", "-t", title,  "-x",
                          "1000", "-y", "257", "-o",          png,  nullptr};
    return tools_run(argv, nullptr, error, errorSize);
}
