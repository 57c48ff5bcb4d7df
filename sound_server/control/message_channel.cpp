// Receiving commands from the client's command queue and sending replies on its reply queue, through msg.
#include "control/message_channel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <time.h>

MessageBuffer msg;

int commandQueue;
int replyQueue;
int receivedBytes;

constexpr char kVersion[] = "1.22.10";

const char* getVersion() {
    return kVersion;
}

void channelReset() {
    memset(&msg, 0, sizeof msg);
    receivedBytes = 0;
}

int receivedTextLength() {
    int limit = receivedBytes;
    if (limit < 0)
        limit = 0;
    if (limit > kMessageTextSize)
        limit = kMessageTextSize;
    const void* nul = memchr(msg.mtext, '\0', limit);
    return nul ? static_cast<int>(static_cast<const char*>(nul) - msg.mtext) : limit;
}

bool receivedTextBegins(const char* word) {
    size_t n = strlen(word);
    return static_cast<size_t>(receivedTextLength()) >= n && memcmp(msg.mtext, word, n) == 0;
}

int receiveCommand() {
    // No IPC_NOWAIT and no MSG_NOERROR: wait for type 1, and fail on a text longer than the buffer.
    ssize_t n = msgrcv(commandQueue, &msg, kMessageTextSize, 1, 0);
    receivedBytes = n < 0 ? 0 : static_cast<int>(n);
    return static_cast<int>(n);
}

int receiveCommandNow() {
    ssize_t n = msgrcv(commandQueue, &msg, kMessageTextSize, 1, IPC_NOWAIT);
    receivedBytes = n < 0 ? 0 : static_cast<int>(n);
    return static_cast<int>(n);
}

void sendReply(const char* text) {
    size_t len = strnlen(text, kMessageTextSize - 1);
    // The text may be msg.mtext itself (a reply built in place), so move rather than copy.
    memmove(msg.mtext, text, len);
    msg.mtext[len] = '\0';
    msg.mtype = 1;
    receivedBytes = static_cast<int>(len + 1);
    // A full queue drains once the client reads, which may take long: the pause between tries grows so that
    // waiting costs no processor time, and stays short enough that the reply follows the reading closely.
    long pauseNs = 100 * 1000;
    while (msgsnd(replyQueue, &msg, len + 1, IPC_NOWAIT) < 0) {
        // Any other refusal (queue removed, access withdrawn) can never clear, and the client is gone as
        // after a failed receive.
        if (errno != EAGAIN)
            exit(0);
        timespec pause = {0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 20 * 1000 * 1000)
            pauseNs *= 2;
    }
}
