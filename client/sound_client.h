// Client side of the sound server's queue protocol, for C and C++: the protocol's facts, the queue pair,
// starting and ending the server, raw and typed commands with deadlines, and an optional output clock.
#ifndef SOUND_CLIENT_H
#define SOUND_CLIENT_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "sound_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------------------------------------- */

/* Every call that can fail returns a negative result on failure, with client->error saying why, and 0 (or a
   count, or a wait status) on success; so "< 0" is a failure whatever its kind. */
#define SOUND_OK 0
/* A registration that has not been answered yet. */
#define SOUND_PENDING 1
/* The call or the exchange with the server failed: the server ended, took no command or gave no answer in
   time, answered out of turn; a system call failed. */
#define SOUND_FAILED (-1)
/* The server answered and registered nothing; the error carries its own words. */
#define SOUND_REFUSED (-2)
/* The caller's stop flag (client_set_stop) was set while the call waited. */
#define SOUND_INTERRUPTED (-3)
/* The arguments were refused before anything was sent: a slot out of range, a pitch the server would not
   honour, a file that cannot be read. */
#define SOUND_INVALID (-4)
/* Another registration of this client is in progress. */
#define SOUND_BUSY (-5)

/* ---- The protocol's facts ---------------------------------------------------------------------------- */

/* Slots, rates, the block, the pitch band, the environment and the server's lines are in
   sound_protocol.h, which the server prints and converts through as well. */

/* Milliseconds between two rounds of the output clock in the exact way: well under one block. */
#define SOUND_CLOCK_PERIOD_MS 10
/* In the live way the server keeps its own time and holds each level; it silences a switched-on slot it has
   heard nothing of (no "AMPL", no "ACTV 1") for SOUND_LIVE_HOLD_MS. The output clock then only repeats the
   level of a switched-on slot that nothing was sent for in the last SOUND_LIVE_REFRESH_MS: so a slot is
   refreshed at least every 2 x SOUND_LIVE_REFRESH_MS, well inside the hold. */
#define SOUND_LIVE_REFRESH_MS 250
/* Registrations of one slot that may be under way at once in the live way (any number of slots at once). */
#define SOUND_LIVE_WAITING 4

/* The pitch as the server reads it back from the "%f" text a command carries (0.0100001 reads 0.01). */
float client_pitch_as_read(float pitch);
/* The sampling rate the exact way's server converts a file at for this pitch; 0 when none is left
   (infinity). The live way's is the same rule at the device's rate: sound_pitch_rate_at(pitch, liveRate). */
int client_pitch_rate(float pitch);
/* 1 when the server plays at this pitch (at 1.0 inside the band), 0 when it would play another one: NaN,
   below SOUND_PITCH_FLOOR as read (played at 1.0), or so high that no rate is left. */
int client_pitch_honoured(float pitch);
/* Seconds one pass of a file of fileSeconds plays at this pitch in the exact way: the rate rounds it. A
   registration's sound->playSeconds is the one of the way the server plays. */
double client_play_seconds(double fileSeconds, float pitch);

/* 1 when text (what the server printed) says it could not open or set up the sound device. */
int client_output_device_failed(const char* text);
/* 1 when text says a "REGS" registered nothing: a file it could not convert or open, a slot out of range,
   a malformed command, no converter output file. */
int client_output_registration_failed(const char* text);

/* The environment variable that names the sound_server program for every client that looks for one: the
   way to a server that lies elsewhere than below, as in an installed tree that was moved, or installed
   into another prefix than the configured one. `pkg-config --variable=server sound_client` names the
   server of the tree the pkg-config file lies in. */
#define SOUND_ENV_SERVER "ZUVELON_SOUND_SERVER"

/* Finds sound_server: the program SOUND_ENV_SERVER names when it is set (and no other), else beside the
   running program, in a build tree's sound_server folder beside it, in the configured install folder, then
   along PATH. 0 with the path, -1 when there is none. */
int client_find_server(char* path, size_t size);

/* ---- The client --------------------------------------------------------------------------------------- */

/* What the library last sent for a slot, for the output clock. */
typedef struct SoundClientSlot {
    float amplitude;       /* 0 after client_init, as after "REGS" */
    float balance;         /* 0.5 after client_init */
    int on;                /* 1 after "ACTV slot 1" */
    long long refreshedMs; /* when the latest "AMPL" or "ACTV 1" for it went out (CLOCK_MONOTONIC ms) */
} SoundClientSlot;

/* What the library knows of a slot's sound from what it sent and was told, for client_playing. */
typedef struct SoundClientTrack {
    int inUse;             /* handed out by client_slot_take, registered or switched on; until released */
    int registered;        /* registered through client_register */
    int loop;              /* registered to loop */
    double playSeconds;    /* one pass at its pitch */
    int level;             /* the amplitude of the latest "AMPL", in hundredths as the server read it */
    long long lastLevelMs; /* when that "AMPL" went out (CLOCK_MONOTONIC milliseconds) */
    long long markMs;      /* playedMs counts up to here */
    double playedMs;       /* time the server has mixed the sound since it was switched on */
} SoundClientTrack;

struct SoundClientRegistration;

struct SoundClientClock;

/* One client: every buffer it uses is here or the caller's, so two clients work in two threads. Within one
   client, each call says whether it may run while other threads are inside calls of the same client
   ("Beside others"), or is made while no other thread is ("Alone"); calls without a word are alone. None of
   the calls that run beside others waits for another's exchange with the server: a registration holds no
   lock while its conversion runs. With calls in several threads client->error holds the latest failure of
   any of them; a registration's own failure is also in its SoundClientRegistration. */
typedef struct SoundClient {
    int key;           /* K: commands go to queue K, replies come from K + 1 */
    int commandQueue;  /* -1 when not created */
    int replyQueue;    /* -1 when not created */
    pid_t serverPid;   /* 0 when no server runs */
    int exitStatus;    /* wait status once the server ended, -1 before */
    int statusKnown;   /* 0 when the server ended but its status was lost (SIGCHLD ignored, or reaped
                          elsewhere): exitStatus is 0 then */
    int sendTimeoutMs; /* deadline of client_send and of the quick typed commands; client_init: 5000 */
    char error[1024];  /* the latest failure, for messages */

    /* The library's own; read them through the calls. */
    int outputFd;           /* the file the server's output goes to, -1 */
    int teeFd;              /* a log that is no regular file: output read is copied there; -1 */
    long long outputTaken;  /* how far client_take_output has read */
    long long outputCopied; /* how far the output was copied to teeFd */
    char linkDir[128];      /* private folder of links for names the protocol cannot carry; "" */
    unsigned linkCount;     /* links made so far, for unique names */
    SoundClientSlot slots[SOUND_SLOT_COUNT];
    pthread_mutex_t lock;                      /* the slot table and sends, shared with the output clock */
    struct SoundClientClock* clock;            /* null when the output clock is off */
    pthread_mutex_t stateLock;                 /* the server's process state, the reply bookkeeping, error */
    pthread_mutex_t outputLock;                /* how far the output was taken and copied */
    const volatile sig_atomic_t* stop;         /* the caller's stop flag, null: none */
    unsigned registering;                      /* ticket of the registration in progress, 0: none */
    unsigned ticketsIssued;                    /* registrations started so far */
    int registeringSent;                       /* its "REGS" has been sent */
    int repliesOwed;                           /* answers still to come to registrations that were given up */
    SoundClientTrack tracks[SOUND_SLOT_COUNT]; /* what plays, under lock, for client_playing */
    int convertingSlot; /* under lock: the slot whose "REGS" the server has not answered yet, -1 */
    int live;           /* 1 when the server plays the live way (asked for and said so at its start), 0: the
                           exact way; read it after client_open or client_wait_ready */
    int liveRate;       /* the rate the live way's device took (frames a second), 0 in the exact way */
    /* Under stateLock, the live way's registrations: per slot, those whose "REGS" went out, in the order
       sent (the server answers a slot's in that order); a null entry was given up, its answer is dropped. */
    struct SoundClientRegistration* waiting[SOUND_SLOT_COUNT][SOUND_LIVE_WAITING];
    int waitingCount[SOUND_SLOT_COUNT];
} SoundClient;

typedef struct SoundClientStart {
    const char* serverPath;      /* the sound_server program; null: client_find_server */
    const char* argv0;           /* null: "INIT K" */
    const char* const* extraEnv; /* null-terminated "NAME=value" list added to the environment, or null */
    const char* outputPath;      /* a log of the server's output (stdout and stderr); null: none. Either way
                                    the library reads the output (client_take_output, client_register). */
    int exact;                   /* 0: the live way (the server started with SOUND_LIVE_OPTION); 1: the exact
                                    way, byte for byte as peers and the exact mixer's model expect */
} SoundClientStart;

/* Every call checks its arguments before it sends anything: a slot outside 0..SOUND_SLOT_COUNT - 1, an
   amplitude or balance outside 0..1, NaN or infinite values, a negative deadline (0 is one try), a null or
   empty buffer give SOUND_INVALID with the reason in client->error. */

/* Fills client with no queues and no server. */
void client_init(SoundClient* client);
/* The caller's stop flag (null: none), typically set by its signal handler: every wait of the library
   (client_receive, client_wait_ready, client_open's wait, registrations, client_wait_exit) looks at it at
   least every millisecond and returns SOUND_INTERRUPTED once it is non-zero. client_quit and client_close
   do not: they are how an interrupted caller ends the server. Alone. */
void client_set_stop(SoundClient* client, const volatile sig_atomic_t* stop);
/* Creates a fresh pair K, K + 1 (mode 0600, exclusive), trying keys from firstKey on (0: a key from the pid).
 */
int client_create_queues(SoundClient* client, int firstKey);
/* Removes both queues (when present); stops the output clock first. */
void client_remove_queues(SoundClient* client);

/* Starts the server as a child with the Client_IPC word in argument 0; does not wait for "OK". A program
   that cannot be run is reported here ("cannot run PATH: ..."). */
int client_start_server(SoundClient* client, const SoundClientStart* start);
/* Waits for the server's "OK"; -1 on timeout, a wrong reply or a server that ended. */
int client_wait_ready(SoundClient* client, int timeoutMs);
/* All of the start in one: the queues, the server (start may be null: found by client_find_server, no
   log) and its "OK" within timeoutMs. On failure nothing is left running and client->error says why; a
   server that did not say "OK" in time is killed, so the call returns by its deadline. */
int client_open(SoundClient* client, const SoundClientStart* start, int timeoutMs);

/* Sends text with its NUL as a type 1 message, retried while the queue is full until the deadline
   (client->sendTimeoutMs); -1 when the server ended, or is stopped or busy past the deadline. The text is
   sent as it is (only a null text or one longer than a message is refused), so the server's own handling
   of odd commands can be probed. Beside others. */
int client_send(SoundClient* client, const char* text);
/* The same with a deadline of its own (0: one try). Beside others. */
int client_send_within(SoundClient* client, const char* text, int timeoutMs);
/* Sends len raw bytes with the given type (for probing the server with odd messages); deadline as
 * client_send. Beside others. */
int client_send_raw(SoundClient* client, long type, const void* data, size_t len);
/* Receives one reply into text (NUL-terminated, at most size - 1 bytes); returns its byte count,
   SOUND_FAILED on timeout or when the server ended, SOUND_INTERRUPTED. Late answers to registrations that
   were given up are dropped on the way. Alone: beside a registration it would take that one's answer. */
int client_receive(SoundClient* client, char* text, size_t size, int timeoutMs);

/* What the server printed since the last call, NUL-terminated in text (at most size - 1 bytes; the rest
   comes next time); returns the byte count, 0 when there is nothing new, SOUND_INVALID for no buffer.
   Beside others. */
int client_take_output(SoundClient* client, char* text, size_t size);

/* ---- Where the sound goes ----------------------------------------------------------------------------- */

/* Where the server plays. It opens its device before it says "OK", and says so when it cannot: so this is
   known as soon as client_open has returned. */
typedef enum SoundClientOutput {
    SOUND_OUTPUT_NOWHERE = 0,  /* nothing is heard: no /dev/dsp and no sound server or ALSA card for an OSS
                                  emulation, a device busy or refused, or an emulation that failed to open */
    SOUND_OUTPUT_DEVICE = 1,   /* the OSS device file /dev/dsp (or whatever a preloaded library puts there) */
    SOUND_OUTPUT_EMULATION = 2 /* a sound server's or ALSA's OSS emulation, which the server started itself
                                  under because there was no /dev/dsp */
} SoundClientOutput;

/* Where the sound of the running (or ended) server goes, as a SoundClientOutput, read from what the server
   printed when it opened the device. detail (size bytes, may be null) gets "/dev/dsp" for the device, the
   emulation's library file for an emulation, and for nowhere the server's own lines saying why.
   SOUND_FAILED with client->error when no server was started. */
int client_sound_output(SoundClient* client, char* detail, size_t size);

/* ---- Typed commands ----------------------------------------------------------------------------------- */

typedef struct SoundClientSound {
    double fileSeconds; /* the duration the server answered */
    double playSeconds; /* how long one pass plays at the pitch it was registered with */
} SoundClientSound;

/* Registers a sound file into a slot ("REGS") and waits up to timeoutMs for the conversion. A name the
   protocol cannot carry (blanks, control bytes, too long) goes through a private link that the library
   makes. A pitch inside the band SOUND_PITCH_BAND_LOW .. SOUND_PITCH_BAND_HIGH is registered and played
   at 1.0, as the server does (sound->playSeconds is then the file's own length; client_pitch_rate tells
   beforehand). SOUND_OK with the durations in sound (which may be null); SOUND_INVALID when the slot is
   outside 0..127, the pitch is one the server would not honour (client_pitch_honoured: NaN, below
   SOUND_PITCH_FLOOR as read, or so high that no rate is left), the deadline is negative or the file cannot
   be read; SOUND_REFUSED when the server could not convert or open it
   (client->error carries the server's own message); SOUND_FAILED when the exchange failed (no answer in
   time, the server ended); SOUND_INTERRUPTED when the stop flag was set. A registration that got no answer
   is given up: its late answer is recognised and dropped, never taken for another registration's. Beside
   others; in the exact way a second registration in another thread waits for the first one's end, in the
   live way both are under way at once (answers matched by slot; SOUND_LIVE_WAITING per slot, any number of
   slots). How long it takes: the exact way converts the whole file first (it grows with the file's length,
   and the server takes no other command meanwhile); the live way answers once the duration is known and
   the start of the sound is converted, whatever the length. A slot registered anew while it plays: in the
   live way the old sound plays until the answer, then the new one from its beginning, on or off as the
   slot is and at the slot's level (the last "ACTV" and "AMPL" sent meanwhile apply then); in the exact way
   the old sound fades unrefreshed, and the new one starts on or off as the slot was, at amplitude 0. */
int client_register(SoundClient* client, int slot, const char* name, int loop, float pitch, int timeoutMs,
                    SoundClientSound* sound);

/* One registration for callers that must not block: started, then polled or waited for. Caller-owned; it
   must stay where it is until its result is no longer SOUND_PENDING or it was abandoned. */
typedef struct SoundClientRegistration {
    int result;             /* SOUND_PENDING while under way, then the outcome as client_register's */
    SoundClientSound sound; /* the durations once result is SOUND_OK */
    char error[1024];       /* why, once result is negative */

    /* The library's own. */
    unsigned ticket; /* which of the client's registrations this is */
    int slot;
    int loop;
    float pitch;
    long long outputFrom;             /* where the server's output for this registration begins */
    char name[4096];                  /* the file as the caller named it */
    char link[4096];                  /* the link sent in its place, "" */
    char command[SOUND_MESSAGE_SIZE]; /* the "REGS" */
    int live;                         /* started in the live way */
    int sent;                         /* the live way: its "REGS" went out (under stateLock) */
    int answered;                     /* the live way: its answer is in reply (under stateLock) */
    char reply[SOUND_MESSAGE_SIZE];
} SoundClientRegistration;

/* Starts a registration as client_register does, without waiting for the conversion. SOUND_OK with
   registration->result SOUND_PENDING; else the failure (also in registration->result), SOUND_BUSY while
   another registration of this client is in progress. The "REGS" goes out now, or, when answers to given-up
   registrations are still to come, once they came (the server answers in order), at a later poll or wait.
   Beside others. */
int client_register_start(SoundClient* client, SoundClientRegistration* registration, int slot,
                          const char* name, int loop, float pitch);
/* Takes what has come without waiting: SOUND_PENDING, or the outcome (also in registration->result). Beside
 * others (one thread per registration). */
int client_register_poll(SoundClient* client, SoundClientRegistration* registration);
/* Waits up to timeoutMs for the outcome; SOUND_PENDING when none came by then (the registration stays under
   way: poll, wait again or abandon it), SOUND_INTERRUPTED when the stop flag was set (likewise). Beside
   others (one thread per registration). */
int client_register_wait(SoundClient* client, SoundClientRegistration* registration, int timeoutMs);
/* Gives up a registration under way: its answer, when it comes, is dropped, and the slot is left to
   whatever the server made of it. Nothing when it has ended. Beside others (the registration's own thread).
 */
void client_register_abandon(SoundClient* client, SoundClientRegistration* registration);

/* Switches a slot on (from the beginning) or off ("ACTV"); any non-zero on is 1. A slot may be switched on
   before it is registered: it plays once a sound is registered into it. SOUND_INVALID for a slot outside
   0..127. Beside others. */
int client_switch(SoundClient* client, int slot, int on);
/* Sets a slot's amplitude and balance ("AMPL"). In the live way it is sent only when it differs from what
   was last sent for the slot (as the "%f" text carries it) or the slot is due for a refresh, so setting
   every level every frame sends only the changes; the live levels are in the levels section below. In the
   exact way each call is sent and also drives the output one step. The gain is
   2 / (100 - 100 * amplitude), the divisor at least 1, with the amplitude truncated to hundredths: 0.98
   plays the file at its own level, 1.0 doubles it, and 0 (or anything read as 0, below 0.01) pauses the
   slot rather than muting it. Balance 0.5 plays both channels at that gain, 1.0 the left alone at twice
   it, 0.0 the right alone. The levels section below has the whole rule and the inverse. SOUND_INVALID with
   the reason in client->error for a slot outside 0..127, an amplitude or balance outside 0..1, NaN or
   infinite (client_send still sends anything, for probing the server). A slot not yet registered may be set:
   the server ignores it, but the command still drives the output. Beside others. */
int client_set_amplitude(SoundClient* client, int slot, float amplitude, float balance);

typedef struct SoundClientLevel {
    int slot;
    float amplitude;
    float balance;
} SoundClientLevel;
/* Starts several sounds together and cleanly: in the exact way their amplitudes are set while they are off,
   the device gets a little silence first, then all are switched on at once, so none starts low or
   stutters; in the live way the levels are sent, then all are switched on at once. Each
   level is checked as by client_set_amplitude before anything is sent. Beside others. */
int client_start_sounds(SoundClient* client, const SoundClientLevel* sounds, int count);

/* Waits for the server to end by itself; returns its wait status, SOUND_FAILED on timeout,
   SOUND_INTERRUPTED. Alone. */
int client_wait_exit(SoundClient* client, int timeoutMs);
/* Sends "QUIT" and reaps the server, all within timeoutMs; returns its wait status, -1 when it did not end
   in time (it is killed then). Never hangs, also on a stopped server. When a registration was given up
   (or is still under way) the server's converter is ended, so that the server takes the "QUIT" at once
   rather than after a conversion nobody waits for. The output clock may run: it is stopped first. The wait
   status reads as waitpid's: WIFEXITED and WEXITSTATUS 0 for a server that took the "QUIT". Alone. */
int client_quit(SoundClient* client, int timeoutMs);
/* Kills and reaps a server that is still running. */
void client_kill_server(SoundClient* client);
/* Whole life in one: stops the output clock, quits (within 2 s) or kills the server, removes the queues,
   the private links and the output file. Never hangs. Alone. */
void client_close(SoundClient* client);

/* ---- The output clock --------------------------------------------------------------------------------- */

/* In the live way the server keeps its own time and holds each level: the clock only wakes every
   SOUND_LIVE_REFRESH_MS and repeats the level of each switched-on slot nothing was sent for since (periodMs
   is checked, not used). In the exact way the server renders a block only when an "AMPL" arrives; a caller
   that draws few frames a second would starve the device. The clock is then a thread that sends "AMPL" with
   the latest amplitude and balance for every slot switched on (through this library) every periodMs (0:
   SOUND_CLOCK_PERIOD_MS), whatever the caller's pace; it holds back while the server has not taken the last
   round. It sends nothing for a slot whose registration the server has not answered yet: the server would
   hold such an "AMPL", and every command after it, until the conversion ends, and the other sounds would fade
   meanwhile. The caller goes on setting values with client_set_amplitude whenever it likes. The thread keeps
   the client's address: the client must stay where it is until client_clock_stop, client_quit or
   client_close. The running clock is beside others; starting and stopping it is alone. */
int client_clock_start(SoundClient* client, int periodMs);
/* Stops the clock and waits for its thread; nothing when it is off. */
void client_clock_stop(SoundClient* client);

/* A steady pace for a caller's own rounds of commands, the one the output clock keeps. */
typedef struct SoundClientPace {
    struct timespec next; /* when the next round is due */
    int periodMs;         /* the period in whole milliseconds, rounded */
    long long periodNs;   /* the period itself */
} SoundClientPace;
/* Starts a pace of one round every periodMs (0: SOUND_CLOCK_PERIOD_MS), the first one due now. */
void client_pace_begin(SoundClientPace* pace, int periodMs);
/* The same for a pace given in rounds a second, to the nanosecond: 60 is a frame every 16.666667 ms, which
   whole milliseconds cannot say (16 ms would draw 62.5 frames a second). SOUND_INVALID (pace untouched) for
   a rate outside 1/60 .. 1000000 or NaN. */
int client_pace_begin_rate(SoundClientPace* pace, double roundsPerSecond);
/* Sleeps until the next round is due. A late round (a busy machine) is not made up for with a burst: the
   pace starts again from now. SOUND_INTERRUPTED once the client's stop flag is set (a signal ends the sleep
   early), else SOUND_OK. Beside others. */
int client_pace_wait(SoundClient* client, SoundClientPace* pace);

/* ---- Levels ------------------------------------------------------------------------------------------ */

/* The server reads an "AMPL" amplitude and balance from the command's "%f" text, multiplies by 100 and
   truncates toward zero: these hundredths are what it plays. Many values a hundredth apart read one lower
   (0.96 is read as 95, 0.57 as 56, 0.01 as 0); client_hundredths_value gives one that reads right. The gain
   of each channel at balance 0.5 is 2 / (100 - A) for A hundredths (the divisor at least 1): 0.98 is 1 (the
   file's own level), 0.97 2/3 (-3.5 dB), 0.965 1/2, 0.5 1/25, 0.99 and 1.0 both 2 (+6 dB). At A 0 or
   below the server does not stream the slot at all: it is paused, not muted, and a loop held at 0 falls
   out of step with one that plays on. The balance B (hundredths, 0..100) splits that gain linearly: the
   left channel gets 2B / 100 of it, the right 2 (100 - B) / 100: 1 is the left alone at twice the gain
   (+6 dB), 0 the right alone, 0.5 both at the gain; beyond 0..1 a channel would get a negative gain. The
   mixer clips the sum of the slots to 16 bits, so four sounds at unity panned to one side already clip.
   Every block also lowers each switched-on slot's amplitude by 0.05 (see the output clock).
   The calls of this section and the next only compute: beside others, and with any client or none. */

/* The hundredths the server makes of an amplitude or balance. */
int client_hundredths_as_read(float value);
/* A value the server reads back as exactly these hundredths (h / 100 itself where it does). */
float client_hundredths_value(int hundredths);
/* The gain of each channel at balance 0.5 that the server plays this amplitude at; 0 when paused. */
double client_amplitude_gain(float amplitude);
/* The gains of the left and right channels for this amplitude and balance (either pointer may be null). */
void client_channel_gains(float amplitude, float balance, double* left, double* right);
/* The same in the live way, which plays both at the precision sent ("%f"): each channel's gain at balance
   0.5 is g = 0.02 / max(1 - amplitude, 0.01) above 0, the left gets 2 x balance x g, the right
   2 x (1 - balance) x g. Amplitude 0 (as the text carries it) is silence, as in the exact way: the slot
   glides to silence and its sound waits, paused. */
void client_live_channel_gains(float amplitude, float balance, double* left, double* right);

typedef struct SoundClientGain {
    float amplitude; /* what to send: the server reads it back as the step it stands for */
    double gain;     /* the gain the server then plays (each channel at balance 0.5) */
    double db;       /* the same in dB; -HUGE_VAL for 0 (paused) */
} SoundClientGain;
/* The amplitude for a wanted linear gain of each channel at balance 0.5: the step 2 / d (d = 1 .. 99)
   nearest to it in dB (the gain 2 at most), or 0 for a gain below 1/99, half the quietest step 2/99
   (-33.9 dB), which pauses the slot. For a live client: 1 - 0.02 / gain at full precision (the gain 2 at
   most, the quietest 0.02 at least), or 0 (paused) for a gain below 0.01, half the quietest. out says what
   is reached. SOUND_INVALID with the reason in client->error for a negative, NaN or infinite gain. client
   may be null (no message). */
int client_amplitude_for_gain(SoundClient* client, double gain, SoundClientGain* out);
/* The same for a level in dB (0 dB: the file's own level, +6.02 dB the loudest); NaN and infinities are
   refused: a gain of 0 asks for silence. */
int client_amplitude_for_db(SoundClient* client, double db, SoundClientGain* out);

typedef struct SoundClientChannels {
    float amplitude, balance; /* what to send */
    double left, right;       /* the gains the server then plays on each channel */
} SoundClientChannels;
/* The amplitude and balance for wanted gains of the left and right channels: the balance carries their
   ratio (to a hundredth), the amplitude half their sum (as client_amplitude_for_gain rounds it); a sum
   above 4 is played at 4. SOUND_INVALID for negative, NaN or infinite gains. client may be null. */
int client_level_for_channels(SoundClient* client, double left, double right, SoundClientChannels* out);

/* ---- Sounds in a scene -------------------------------------------------------------------------------- */

/* The fields of a scene's Sound node that decide what its listener hears, in the listener's coordinates
   (the node's transforms applied: a uniform scale multiplies the four ranges as well). */
typedef struct SoundClientSoundNode {
    float location[3];
    float direction[3]; /* the front of the ellipsoids; any length */
    float intensity;    /* 0..1 */
    float minFront, minBack, maxFront, maxBack;
    int spatialize;
} SoundClientSoundNode;
/* The fields' defaults: location 0 0 0, direction 0 0 1, intensity 1, minFront and minBack 1, maxFront and
   maxBack 10, spatialize 1. */
void client_sound_node_init(SoundClientSoundNode* node);

typedef struct SoundClientListener {
    float position[3];
    /* A rotation as a viewpoint's orientation: axis x y z and angle in radians. 0 0 1 0 (unturned) looks
       along -Z, with +Y up and +X to the right. */
    float orientation[4];
} SoundClientListener;
/* Position 0 0 0, orientation 0 0 1 0. */
void client_listener_init(SoundClientListener* listener);

typedef struct SoundClientSceneLevel {
    float amplitude, balance;       /* what to send for the slot */
    int inside;                     /* 2 inside the inner ellipsoid, 1 between the two, 0 outside the outer */
    double attenuationDb;           /* 0 inside, -20 dB x how far between, -HUGE_VAL outside */
    double pan;                     /* -1 (left) .. 1 (right); 0 when not spatialized */
    double wantedLeft, wantedRight; /* the channel gains the model asks for */
    double left, right;             /* the channel gains the server plays amplitude and balance at */
} SoundClientSceneLevel;
/* What the listener hears of a Sound node, and the amplitude and balance that play it.
   The level: two ellipsoids share one focus at location and their major axis along direction; the inner
   one reaches minFront ahead of location and minBack behind it, the outer one maxFront and maxBack. Inside
   the inner one (its surface included) the sound plays at intensity; between the two its level falls
   linearly in dB from 0 to -20 dB, by how far the listener is from the inner surface toward the outer one
   along the line from location; beyond the outer one it is not heard (amplitude 0, which pauses the slot in
   both ways).
   Intensity 1 at 0 dB is the file's own level (gain 1, amplitude 0.98).
   The pan (spatialize 1): p is the part of the unit vector from the listener to the sound that points to
   the listener's right, so a sound ahead, behind (mirrored), above or below is centred. The channels
   follow the equal-power law: with a = (p + 1) pi / 4, left = level x sqrt 2 cos a and right = level x
   sqrt 2 sin a, both at the level in the centre, sqrt 2 (+3 dB) on one side and nothing on the other. The
   server's linear balance meets it thus: the balance is left / (left + right) (1 is left), and the
   amplitude gives (left + right) / 2, which the balance splits back; so the amplitude's gain falls to
   0.71 toward the sides, rounded to its steps (see the levels above; left and right say what is played).
   With spatialize 0 both channels play at the level (balance 0.5).
   Refused, SOUND_INVALID with client->error: NaN or infinite values, intensity outside 0..1, negative ranges,
   a min beyond its max (minFront > maxFront or minBack > maxBack), a zero direction unless the front and back
   ranges are equal (spheres), an orientation turning about a zero axis. A range of 0 makes that ellipsoid
   the segment along its axis (min 0: only the outer one and the way between count). */
int client_scene_level(SoundClient* client, const SoundClientSoundNode* node,
                       const SoundClientListener* listener, SoundClientSceneLevel* out);

/* ---- What plays --------------------------------------------------------------------------------------- */

/* The calls of this section run beside others. */

typedef struct SoundClientPlaying {
    int on;               /* switched on by the latest "ACTV" the library sent */
    int streamed;         /* on, not ended, and with an amplitude the server streams now */
    int ended;            /* a one-shot sound mixed to its last block; it stays on, silent, until switched */
    double playedSeconds; /* how long the server has mixed it since it was switched on */
    double remainingSeconds; /* until its last block is mixed; -1 for a loop or a slot not registered here */
} SoundClientPlaying;
/* What a slot plays, from what the library sent (every "ACTV" and "AMPL", raw ones included, and the
   clock's rounds) and the durations the server answered to client_register. playedSeconds of a one-shot
   stops at its length. In the live way the server's own clock plays a switched-on slot while the level it
   holds is above 0 (at 0 its sound waits, paused, as in the exact way), until it gives up a slot nothing
   was sent for (SOUND_LIVE_HOLD_MS, then the fade), whose sound then waits, silent, for its next "AMPL". In
   the exact way the server mixes a block every SOUND_BLOCK_FRAMES / SOUND_PLAY_RATE s while it is fed, and a
   sound only advances in blocks where its amplitude is above 0 (paused otherwise; without the clock, an
   amplitude not refreshed falls by 0.05 a block). So the times are right to a block or so; what is heard lags
   the mixing by what the device holds (at most three blocks). The estimate assumes the server keeps pace: a
   stopped or converting server that renders nothing is not seen. SOUND_INVALID for a slot outside 0..127. */
int client_playing(SoundClient* client, int slot, SoundClientPlaying* out);
/* The lowest slot that is neither taken by this call, nor registered, nor switched on through this
   library, now taken until client_slot_release; SOUND_FAILED when all are in use. */
int client_slot_take(SoundClient* client);
/* Gives a slot back to client_slot_take: switches it off if it is on (the server keeps its sound until a
   registration replaces it). */
int client_slot_release(SoundClient* client, int slot);

#ifdef __cplusplus
}
#endif

#endif
