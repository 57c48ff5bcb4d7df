// Shared test helpers: temporary directories, files, captured output, queue depths.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/msg.h>
#include <unistd.h>

// Gives tests private directories, file access, captured output and a view of another process's
// open files and of queue depths. captureStdout keeps its file in a TempDir and reads it back
// before the guard removes it, and fileHeldBy searches the list openFiles makes from /proc.
TempDir::TempDir() {
    char templ[] = "/tmp/sndtest.XXXXXX";
    char* p = mkdtemp(templ);
    path = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // When mkdtemp failed, path is plain "/tmp"; this check keeps the removal from touching it.
    if (path.rfind("/tmp/sndtest.", 0) == 0) {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path.c_str());
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string captureStdout(const std::function<void()>& body) {
    TempDir dir;
    std::string path = dir.file("stdout");
    // Text buffered earlier must reach the real output before descriptor 1 changes, or it would
    // land in the capture.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) {
        ADD_FAILURE() << "cannot redirect standard output: " << strerror(errno);
        // The body still runs, so its effects happen although the test is already marked failed.
        body();
        return "";
    }
    dup2(fd, 1);
    close(fd);
    body();
    // Flushed before descriptor 1 is restored, or the body's last text would miss the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return readFile(path);
}

std::vector<OpenFile> openFiles(pid_t pid) {
    std::vector<OpenFile> files;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir)
        return files;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string fd = fds + "/" + entry->d_name;
        char target[4096];
        ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so its count sets the length; a descriptor that cannot be
        // read is skipped.
        if (n > 0)
            files.push_back({fd, std::string(target, static_cast<size_t>(n))});
    }
    closedir(dir);
    return files;
}

std::string fileHeldBy(pid_t pid, const std::string& name) {
    // The leading slash makes the whole file name match: "a.wav" finds "/tmp/x/a.wav" but not
    // "/tmp/x/ba.wav".
    std::string ending = "/" + name, removed = ending + " (deleted)";
    auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const OpenFile& file : openFiles(pid))
        if (endsWith(file.target, ending) || endsWith(file.target, removed))
            return readFile(file.fd);
    return "";
}

int queueDepth(int queueId) {
    msqid_ds ds;
    if (msgctl(queueId, IPC_STAT, &ds) < 0)
        return -1;
    return static_cast<int>(ds.msg_qnum);
}
