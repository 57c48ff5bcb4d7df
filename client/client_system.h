// The library's dealings with the system that sound_play shares: a child started with its exec failure
// reported, the running program's folder, a folder removed with its files.
#pragma once
#include <cstddef>
#include <sys/types.h>

// Starts program as a child with argv, its standard output and error on outFd, environment env (null: this
// process's) and SIGCHLD back at its default; PATH is searched when search is set. After fork the child
// makes only async-signal-safe calls. Returns the child once it has run program or failed to: *execError
// is then 0, or the errno of the failed exec (the child ends at once with status 127). -1 with the errno
// in *execError when no child could be started.
pid_t client_spawn(const char* program, char* const* argv, char* const* env, int outFd, bool search,
                   int* execError);

// The folder of the running program, with its trailing '/'; 0, or -1 with dir empty when it is unknown.
int client_program_dir(char* dir, size_t size);

// Removes the folder and the files in it (it holds no subfolders).
void client_remove_folder(const char* path);
