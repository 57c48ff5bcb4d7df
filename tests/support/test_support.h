// Shared test helpers: temporary directories, files, captured output, queue depths; and running programs.
#pragma once
#include <functional>
#include <string>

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

// A running server on a fresh queue pair, its output collected in a file; stopped and cleaned on destruction.
struct ServerRun {
    SoundClient client;
    TempDir dir;
    std::string outputPath;
    std::vector<std::string> env;
    ServerRun();
    ~ServerRun();
    // Starts the server (argv0 empty: "INIT K") and, when waitReady, waits for its "OK".
    bool start(const std::vector<std::string>& extraEnv = {}, const std::string& argv0 = "",
               bool waitReady = true);
    bool send(const std::string& text);
    // Next reply text, or "<none: reason>" on timeout or when the server ended.
    std::string reply(int timeoutMs = 20000);
    // Sends "QUIT" and returns the wait status (-1 when it had to be killed).
    int quit();
    std::string output() const {
        return readFile(outputPath);
    }
};

// Everything body writes to file descriptor 1 (stdio flushed before and after).
std::string captureStdout(const std::function<void()>& body);

// Number of messages waiting on a queue, -1 when it is gone.
int queueDepth(int queueId);
