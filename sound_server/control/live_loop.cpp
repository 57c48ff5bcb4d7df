// The live way's loop: the server's own clock, wakes every few milliseconds whatever the client sends.
#include "control/live_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <time.h>

#include "control/live_commands.h"
#include "control/live_conversion.h"
#include "control/live_hold.h"
#include "control/live_priority.h"
#include "control/message_channel.h"
#include "output/live_device.h"
#include "output/live_mixer.h"
#include "output/live_pacing.h"
#include "output/sound_device.h"
#include "sound_protocol.h"

void liveStart() {
    // Before the device: an emulation's threads, started by the opening, take the same priority.
    livePriorityRaise();
    liveDeviceOpen();
    livePriorityKeepToItself();
    if (dspFd == -1)
        return;
    liveMixerSetRate(liveRate);
    printf(SOUND_SAYS_LIVE
           "%d Hz, blocks of %d frames, %d blocks queued, fragments %d x %d bytes, priority %s\n",
           liveRate, livePacingBlockFrames(), kLiveDepthBlocks, liveFragments, liveFragmentBytes,
           livePriorityName());
}

int liveLoopWake() {
    for (;;) {
        if (receiveCommandNow() < 0) {
            // Anything but an empty queue (it was removed, a message too long) ends the server, as a failed
            // receive always did.
            if (errno != ENOMSG) {
                liveConversionQuit();
                exit(0);
            }
            break;
        }
        liveCommandTake();
    }
    liveConversionPoll();
    liveCommandsApplyInstalled();
    long long now = liveNowMs();
    liveHoldCheck(now);
    livePriorityWatch(now);
    return livePacingStep();
}

void liveLoopRun() {
    for (;;) {
        // To the microsecond: a look a little early finds no block due and costs a second wake.
        int us = liveLoopWake();
        timespec sleep = {us / 1000000, static_cast<long>(us % 1000000) * 1000};
        ppoll(nullptr, 0, &sleep, nullptr);
    }
}
