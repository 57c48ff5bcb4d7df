// Helpers the client library's files share: failures, time, the server's state, the output file, sending.
#pragma once
#include "sound_client.h"

// Formats the failure into client->error. Takes client->stateLock: never called while holding it.
void client_fail(SoundClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));
// client->error as it stands, copied under the lock that its writers hold.
void client_error_copy(SoundClient* client, char* text, size_t size);
// True once the caller's stop flag is set.
bool client_stop_requested(const SoundClient* client);

long long client_now_ms();
void client_sleep_ms(int ms);

// Reaps the server when it has ended (also when the program ignores SIGCHLD); true when it is gone.
bool client_server_gone(SoundClient* client);
// True when a server was started and is gone: its queues may remain, but nothing takes commands.
bool client_server_ended(SoundClient* client);
// 1 when the server process is stopped (SIGSTOP, a debugger).
int client_server_stopped(SoundClient* client);
// Kills the server's children that run another program than the server (its converter); how many.
int client_end_converter(SoundClient* client);
// client->error: what stopped the call, from how the server ended.
void client_describe_exit(SoundClient* client, const char* what);
// client->error at a deadline: what the server is doing, if that can be told.
void client_describe_deadline(SoundClient* client, const char* what, int timeoutMs);

// The file the server's output goes to: the log when it is a regular file, else a private one (the log, if
// any, then gets copies). 0, or -1 with client->error.
int client_output_open(SoundClient* client, const char* logPath);
// How far the server's output reaches now.
long long client_output_size(const SoundClient* client);
// Bytes [from, to) of the output, NUL-terminated in text (cut to size - 1); the count.
size_t client_output_read(const SoundClient* client, long long from, long long to, char* text, size_t size);
// Copies what is new to the log that is no regular file.
void client_output_copy(SoundClient* client);
void client_output_close(SoundClient* client);

// One message onto the command queue, retried while the queue is full until the deadline; records "ACTV"
// and "AMPL" in the slot table. The caller holds client->lock.
int client_post_locked(SoundClient* client, long type, const void* data, size_t len, int timeoutMs);
// Formats and sends one command under the held lock, with the client's send deadline.
int client_command_locked(SoundClient* client, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Takes one waiting reply into text, dropping on the way the late answers owed to registrations that were
// given up; -1 with errno ENOMSG when none is there.
ssize_t client_take_reply(SoundClient* client, char* text, size_t size);
// Waits for the server's end; the stop flag counts only when honoured (not while quitting). endConverter:
// the conversion under way is unwanted, and its converter is ended whenever one runs.
int client_wait_end(SoundClient* client, int timeoutMs, bool honourStop, bool endConverter);

// Removes the private links and their folder.
void client_links_remove(SoundClient* client);

// Refusals of what a call cannot mean, with the reason in client->error (client_checks.cpp).
bool client_slot_valid(SoundClient* client, int slot);
bool client_level_valid(SoundClient* client, int slot, float amplitude, float balance);
bool client_timeout_valid(SoundClient* client, const char* call, int timeoutMs);
bool client_buffer_valid(SoundClient* client, const char* call, const void* data, size_t size);

// The record of what plays (client_playing.cpp), kept under client->lock.
void client_playing_init(SoundClient* client);
void client_playing_switched_locked(SoundClient* client, int slot, int on);
void client_playing_level_locked(SoundClient* client, int slot, float amplitude);
// levelKept: the live way's server applies the last level sent while it converted; else the fresh sound is at
// 0 until its next "AMPL".
void client_playing_registered_locked(SoundClient* client, int slot, int loop, double playSeconds,
                                      bool levelKept);
