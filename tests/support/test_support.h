// Shared test helpers: temporary directories, files, captured output, queue depths; and running programs.
#pragma once
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "program_runner.h"
#include "sound_client.h"

// A fresh directory under /tmp, removed with its contents by the returned guard's destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const {
        return path + "/" + name;
    }
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);

// Everything body writes to file descriptor 1 (stdio flushed before and after).
std::string captureStdout(const std::function<void()>& body);

// Number of messages waiting on a queue, -1 when it is gone.
int queueDepth(int queueId);

// The contents of a file that process pid holds open and whose path ends in "/" + name (also once removed or
// replaced at that path), read through the process's own descriptor; empty when it holds none. A server's
// converted file is read so even where another server has taken the shared path over since.
std::string fileHeldBy(pid_t pid, const std::string& name);
// The files process pid holds open: each descriptor's path under /proc and what it points to (a removed
// file's name ends in " (deleted)").
struct OpenFile {
    std::string fd, target;
};
std::vector<OpenFile> openFiles(pid_t pid);
