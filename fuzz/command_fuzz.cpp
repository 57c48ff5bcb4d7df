// Fuzz target: processCommand on arbitrary command texts. One input is a run of messages, one per line (up to
// 256 bytes each, NUL bytes included, no NUL added), handled in order on a fresh source table, as the
// server's receive loop would hand them over. The converter is a stand-in, replies go to a private queue and
// the device is /dev/null, which takes every block and then refuses the free-space request.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "control/command_dispatcher.h"
#include "control/message_channel.h"
#include "control/server_reset.h"
#include "converter_standin.h"
#include "fuzz_sandbox.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

static int nullDevice = -1;
constexpr int kMaxMessagesPerInput = 64;

static void fuzzResetServer();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSandboxEnter();
    replyQueue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    nullDevice = open("/dev/null", O_WRONLY | O_NONBLOCK);
    if (replyQueue < 0 || nullDevice < 0) {
        perror("command_fuzz: reply queue or /dev/null");
        abort();
    }
    commandQueue = -1;
    fuzzResetServer();
    return 0;
}

static void check(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "command_fuzz: %s\n", what);
        abort();
    }
}

// Slots whose "REGS" was answered since the last reset: each may have left its /tmp/soundN.wav.
static bool slotTouched[kSlotCount];

// A fresh server whose device reported three free blocks when it was opened, on a /tmp that holds none of
// the files the previous input left: each input then meets the files a server meets when it starts on a clean
// machine, however the inputs before it ran, and a file in the way is met only where the input itself put
// it there (a second "REGS" of a slot).
static void fuzzResetServer() {
    serverReset();
    freeAtOpen = 12288;
    freeNow = 12288;
    for (int slot = 0; slot < kSlotCount; slot++) {
        if (!slotTouched[slot])
            continue;
        char path[64];
        snprintf(path, sizeof path, "/tmp/sound%d.wav", slot);
        check(unlink(path) == 0 || errno == ENOENT, "cannot remove a converted file between inputs");
        slotTouched[slot] = false;
    }
}

// The next reply waiting on the private queue, taken out, its text in text; false when there is none.
static bool fuzzTakeReply(char* text, size_t size) {
    MessageBuffer reply;
    ssize_t n = msgrcv(replyQueue, &reply, sizeof reply.mtext, 0, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0)
        return false;
    size_t len = static_cast<size_t>(n) < size - 1 ? static_cast<size_t>(n) : size - 1;
    memcpy(text, reply.mtext, len);
    text[len] = '\0';
    return true;
}

static void fuzzCheckTable() {
    check(maxSource >= -1 && maxSource < kSlotCount, "maxSource outside -1..127");
    for (int slot = 0; slot < kSlotCount; slot++) {
        SoundSource* s = sources[slot];
        if (!s)
            continue;
        check(registered[slot] == 1, "a slot holds a source but is not registered");
        check(slot <= maxSource, "a source above maxSource");
        check(s->kind == kWavKind && s->dataSize > 0, "a held source with a refused header");
        check(s->bytesRemaining == kNeverStarted || s->bytesRemaining <= s->dataSize,
              "a source past the end of its data");
    }
}

// Commands handled since the reply queue was last found empty. That they left nothing behind (no reply to
// a command other than "REGS", no second one to a "REGS") is checked before the next "REGS" and at the end
// of the input: one queue request for a run of commands.
static int unansweredPending = 0;

static void fuzzCheckUnanswered() {
    if (unansweredPending == 0)
        return;
    char reply[kMessageTextSize + 1];
    check(!fuzzTakeReply(reply, sizeof reply),
          "a reply too many: to a command other than REGS, or a second one to a REGS");
    unansweredPending = 0;
}

static void fuzzRunMessage(const uint8_t* text, size_t length) {
    msg.mtype = 1;
    // What a receive leaves beyond the bytes it delivered is whatever stood there: never NUL here, so a read
    // past the received text shows up as extra characters.
    memset(msg.mtext, 'Z', sizeof msg.mtext);
    memcpy(msg.mtext, text, length);
    receivedBytes = static_cast<int>(length);
    const void* nul = memchr(text, '\0', length);
    size_t textLength = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - text) : length;
    bool isRegs = textLength >= 4 && memcmp(text, "REGS", 4) == 0;

    if (isRegs)
        fuzzCheckUnanswered();
    // The device takes every block; after its free-space refusal it is handed back for the next command.
    dspFd = nullDevice;
    freeNow = freeAtOpen;
    int runsBefore = converterRuns;
    processCommand();

    if (isRegs) {
        char reply[kMessageTextSize + 1];
        check(fuzzTakeReply(reply, sizeof reply), "a REGS command not answered");
        int slot;
        float duration;
        char end;
        check(sscanf(reply, "REGS %d %f%c", &slot, &duration, &end) == 2,
              "a REGS reply not of the form REGS %d %f");
        // A format whose program cannot write the rate is converted in two steps.
        check(converterRuns - runsBefore <= 2, "more than a two-step conversion for one REGS");
        check(converterRuns == runsBefore || (slot >= 0 && slot < kSlotCount),
              "a conversion for an invalid slot");
        if (slot >= 0 && slot < kSlotCount)
            slotTouched[slot] = true;
    } else {
        check(converterRuns == runsBefore, "a conversion for a command other than REGS");
    }
    unansweredPending++;
    fuzzCheckTable();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input starts from the state the previous one was reset to (the first from Initialize's).
    size_t at = 0;
    for (int n = 0; n < kMaxMessagesPerInput && at < size; n++) {
        const uint8_t* line = data + at;
        const void* newline = memchr(line, '\n', size - at);
        size_t length =
            newline ? static_cast<size_t>(static_cast<const uint8_t*>(newline) - line) : size - at;
        at += length + 1;
        // A longer message fails the receive and ends the server: the run of messages ends there too.
        if (length > static_cast<size_t>(kMessageTextSize))
            break;
        fuzzRunMessage(line, length);
    }
    fuzzCheckUnanswered();
    fuzzResetServer();
    return 0;
}
