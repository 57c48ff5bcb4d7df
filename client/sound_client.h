// Client side of the sound server's queue protocol: the queue pair, starting the server, commands and
// replies.
#pragma once
#include <sys/types.h>
#include <cstddef>

struct SoundClient {
    int key;           // K: commands go to queue K, replies come from K + 1
    int commandQueue;  // -1 when not created
    int replyQueue;    // -1 when not created
    pid_t serverPid;   // 0 when no server runs
    int exitStatus;    // wait status once the server was reaped, -1 before
    char error[256];   // the latest failure, for messages
};

struct SoundClientStart {
    const char* serverPath;       // the sound_server program
    const char* argv0;            // null: "INIT K"
    const char* const* extraEnv;  // null-terminated "NAME=value" list added to the environment, or null
    const char* outputPath;       // server's stdout and stderr go to this file; null: inherited
};

// Fills client with no queues and no server.
void client_init(SoundClient* client);
// Creates a fresh pair K, K + 1 (mode 0600, exclusive), trying keys from firstKey on (0: a key from the pid).
int client_create_queues(SoundClient* client, int firstKey);
// Removes both queues (when present).
void client_remove_queues(SoundClient* client);

// Starts the server as a child with the Client_IPC word in argument 0; does not wait for "OK".
int client_start_server(SoundClient* client, const SoundClientStart* start);
// Waits for the server's "OK"; -1 on timeout, a wrong reply or a server that ended.
int client_wait_ready(SoundClient* client, int timeoutMs);

// Sends text with its NUL as a type 1 message.
int client_send(SoundClient* client, const char* text);
// Sends len raw bytes with the given type (for probing the server with odd messages).
int client_send_raw(SoundClient* client, long type, const void* data, size_t len);
// Receives one reply into text (NUL-terminated, at most size - 1 bytes); returns its byte count, -1 on
// timeout or when the server ended.
int client_receive(SoundClient* client, char* text, size_t size, int timeoutMs);

// Waits for the server to end by itself; returns its wait status, -1 on timeout.
int client_wait_exit(SoundClient* client, int timeoutMs);
// Sends "QUIT" and reaps the server; returns its wait status, -1 when it did not end in time (it is killed
// then).
int client_quit(SoundClient* client, int timeoutMs);
// Kills and reaps a server that is still running.
void client_kill_server(SoundClient* client);
// Whole life in one: quit or kill the server, remove the queues.
void client_close(SoundClient* client);
