// The server's two System V queues and the one message buffer through which commands arrive and replies
// leave.
#pragma once
#include "sound_protocol.h"

constexpr int kMessageTextSize = SOUND_MESSAGE_SIZE;

struct MessageBuffer {
    long mtype;  // only type 1 is received or sent
    char mtext[kMessageTextSize];
};

extern "C" MessageBuffer msg;

extern int commandQueue;
extern int replyQueue;
// Text bytes delivered by the latest receive (0 before the first).
extern int receivedBytes;

// Bytes of received text before its first NUL, never more than were received.
int receivedTextLength();
// True when the received text begins with the four characters of word.
bool receivedTextBegins(const char* word);

// No message received yet; the queue ids stay whoever's they are.
void channelReset();

int receiveCommand();
// The same without waiting: -1 with errno ENOMSG when no command is there.
int receiveCommandNow();
void sendReply(const char* text);
const char* getVersion();
