// The server's process and its children as /proc shows them: whether it is stopped, and ending the
// converter of a conversion that nobody waits for any more.
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "client_internal.h"

namespace {

// The state letter and parent of a process; false when /proc cannot tell.
bool client_process_stat(const char* pid, char* state, pid_t* parent) {
    char path[NAME_MAX + 16];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    FILE* file = fopen(path, "r");
    if (!file)
        return false;
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, the fields follow the last ')'.
    const char* close = strrchr(line, ')');
    int p = -1;
    if (!close || sscanf(close + 1, " %c %d", state, &p) != 2)
        return false;
    *parent = p;
    return true;
}

// The program file a process runs; empty when it cannot be read.
void client_process_program(const char* pid, char* path, size_t size) {
    char link[NAME_MAX + 16];
    snprintf(link, sizeof link, "/proc/%s/exe", pid);
    ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = '\0';
}

}  // namespace

int client_server_stopped(SoundClient* client) {
    pthread_mutex_lock(&client->stateLock);
    pid_t pid = client->serverPid;
    pthread_mutex_unlock(&client->stateLock);
    if (pid <= 0)
        return 0;
    char id[32];
    snprintf(id, sizeof id, "%d", static_cast<int>(pid));
    char state = 0;
    pid_t parent;
    return client_process_stat(id, &state, &parent) && (state == 'T' || state == 't');
}

int client_end_converter(SoundClient* client) {
    pthread_mutex_lock(&client->stateLock);
    pid_t server = client->serverPid;
    pthread_mutex_unlock(&client->stateLock);
    if (server <= 0)
        return 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    char serverId[32], serverProgram[PATH_MAX], program[PATH_MAX];
    snprintf(serverId, sizeof serverId, "%d", static_cast<int>(server));
    client_process_program(serverId, serverProgram, sizeof serverProgram);
    int ended = 0;
    while (dirent* entry = readdir(proc)) {
        char state;
        pid_t parent = -1;
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])) ||
            !client_process_stat(entry->d_name, &state, &parent) || parent != server)
            continue;
        // A child that still runs the server's own program is not the converter: the converter is ended
        // once it runs, and a helper the runtime starts in the server (a leak checker's tracer at its exit)
        // is left alone.
        client_process_program(entry->d_name, program, sizeof program);
        if (program[0] && strcmp(program, serverProgram) == 0)
            continue;
        if (kill(static_cast<pid_t>(atoi(entry->d_name)), SIGKILL) == 0)
            ended++;
    }
    closedir(proc);
    return ended;
}
