// The queue pair a client creates for its server: K for commands, K + 1 for replies.
#include <cerrno>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "client_internal.h"

// On success both queue ids and the key are stored and 0 is returned; on failure those fields stay
// as they were.
int client_create_queues(SoundClient* client, int firstKey) {
    if (firstKey < 0) {
        client_fail(client, "queue key %d: keys are positive (0 picks one from the pid)", firstKey);
        return SOUND_INVALID;
    }
    // Pid 4242 (0x1092) gives 0x50010920; neighbouring pids start 16 keys, or eight pairs, apart.
    unsigned int key = firstKey > 0 ? static_cast<unsigned int>(firstKey)
                                    : 0x50000000u + (static_cast<unsigned int>(getpid()) & 0xFFFFFu) * 16u;
    for (int attempt = 0; attempt < 4096; attempt++, key += 2) {
        // Both keys must fit a positive int, and key 0 would mean IPC_PRIVATE; a start at
        // 0x7FFFFFFF goes on from 0x10000.
        if (key == 0 || key + 1 > 0x7FFFFFFFu)
            key = 0x10000;
        int k = static_cast<int>(key);
        // IPC_EXCL refuses a queue that already exists, so the pair is newly made.
        int command = msgget(k, IPC_CREAT | IPC_EXCL | 0600);
        if (command < 0)
            continue;
        int reply = msgget(k + 1, IPC_CREAT | IPC_EXCL | 0600);
        if (reply < 0) {
            // Half a pair would otherwise stay in the system, even after the process ends.
            msgctl(command, IPC_RMID, nullptr);
            continue;
        }
        client->key = k;
        client->commandQueue = command;
        client->replyQueue = reply;
        // Answers owed on earlier queues never come on these.
        pthread_mutex_lock(&client->stateLock);
        // A registration still pending in the exact way no longer matches its ticket, so its next
        // poll ends it as failed.
        client->registering = 0;
        client->registeringSent = 0;
        client->repliesOwed = 0;
        for (int i = 0; i < SOUND_SLOT_COUNT; i++)
            client->waitingCount[i] = 0;
        pthread_mutex_unlock(&client->stateLock);
        pthread_mutex_lock(&client->lock);
        client->convertingSlot = -1;
        pthread_mutex_unlock(&client->lock);
        return 0;
    }
    client_fail(client, "no free pair of message queue keys: %s", strerror(errno));
    return -1;
}

void client_remove_queues(SoundClient* client) {
    // The clock sends on the command queue; it must not outlive it.
    client_clock_stop(client);
    if (client->commandQueue >= 0)
        msgctl(client->commandQueue, IPC_RMID, nullptr);
    if (client->replyQueue >= 0)
        msgctl(client->replyQueue, IPC_RMID, nullptr);
    // With -1 here a second call removes nothing, and client_slot_release sends no "ACTV".
    client->commandQueue = -1;
    client->replyQueue = -1;
}
