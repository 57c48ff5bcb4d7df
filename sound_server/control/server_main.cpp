// Entry of the sound server: command line, start-up, attaching to the client's queues and the receive loop.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/msg.h>
#include <unistd.h>

#include "control/command_dispatcher.h"
#include "control/conversion_wait.h"
#include "control/live_loop.h"
#include "control/message_channel.h"
#include "control/server_reset.h"
#include "output/output_emulation.h"
#include "output/sound_device.h"
#include "runner/runner_environment.h"
#include "sound_protocol.h"

// K, the key of the client's command queue.
static int clientKey;

// Key from the Client_IPC word: a first word (never copied, any length), then an optional integer as "%d"
// reads it.
static void readClientKey(const char* word) {
    const char* p = word;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
        p++;
    int key;
    if (sscanf(p, "%d", &key) == 1)
        clientKey = key;
}

int main(int argc, char** argv) {
    // The messages are the server's only log, usually a file: each line reaches it when printed, so a
    // client can relay a message while the server runs, and a killed server loses none.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc <= 0) {
        puts(SOUND_PREFIX_ENTRY " too few args");
        exit(1);
    }
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("Zuvelon sound server\nVersion: %s\n", getVersion());
        exit(0);
    }
    // The way of playing is chosen here, once: the live way runs its own start and loop.
    bool live = argc >= 2 && strcmp(argv[1], SOUND_LIVE_OPTION) == 0;
    serverReset();
    runnerConvertersOnly = true;
    // Kept whole: a start anew under an OSS emulation keeps the way of playing too.
    emulationKeepArguments(argv);
    if (live)
        liveStart();
    else
        SoundEngine::open();

    clientKey = getppid();
    const char* word = argv[0];
    if (strncmp(word, SOUND_INIT_WORD, strlen(SOUND_INIT_WORD)) != 0) {
        puts("SoundServer: no Client_IPC on command line");
        exit(1);
    }
    readClientKey(word);

    commandQueue = msgget(clientKey, 0666);
    if (commandQueue < 0) {
        puts("SoundServer: no IPC queue available");
        exit(1);
    }
    // K + 1 as int: wraps like the client's own int arithmetic would, without signed overflow.
    int replyKey = static_cast<int>(static_cast<unsigned int>(clientKey) + 1u);
    replyQueue = msgget(replyKey, 0666);
    if (replyQueue < 0) {
        puts("SoundServer: no IPC queue available");
        exit(1);
    }
    sendReply("OK");

    if (live)
        liveLoopRun();
    for (;;) {
        // A command held back during a conversion comes first, as it was sent before anything still queued.
        if (!conversionTakeHeld() && receiveCommand() < 0)
            exit(0);
        processCommand();
        if (receivedTextBegins("QUIT"))
            exit(0);
    }
}
