// The live way's "REGS": converted at the rate the device took, in the foreground; meanwhile the server goes
// on looking at the queue and the device as between commands.
#include "control/live_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/converter_line.h"
#include "control/converter_run.h"
#include "control/live_loop.h"
#include "control/message_channel.h"
#include "control/regs_command.h"
#include "control/slot_file.h"
#include "output/live_device.h"
#include "runner/command_runner.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "sound_protocol.h"

namespace {

int convertingSlot = -1;

void liveRegsReply(int slot, double duration) {
    char reply[128];
    snprintf(reply, sizeof reply, "REGS %d %f", slot, static_cast<double>(static_cast<float>(duration)));
    sendReply(reply);
}

bool liveChildEnded(pid_t child) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == child;
}

// The runner's wait for each converter program: the server's looks go on, and the converter's end wakes it.
void liveRegsWait(pid_t child) {
    int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    while (!liveChildEnded(child)) {
        int ms = liveLoopWake();
        pollfd ended = {childFd, POLLIN, 0};
        poll(&ended, childFd >= 0 ? 1 : 0, ms);
    }
    if (childFd >= 0)
        close(childFd);
}

}  // namespace

int liveRegsConverting() {
    return convertingSlot;
}

void liveRegsTake() {
    char text[kMessageTextSize + 1];
    int length = receivedTextLength();
    memcpy(text, msg.mtext, static_cast<size_t>(length));
    text[length] = '\0';
    char name[kRegsNameLimit + 1];
    int end = regsReadName(text, length, name);
    memcpy(sourceName, name, strlen(name) + 1);

    int slot = -1, loopFlag = 0;
    float pitch = 1.0f;
    if (regsReadNumbers(text + end, &slot, &loopFlag, &pitch) < 5) {
        printf(SOUND_SAYS_MALFORMED_REGS ", its numbers cannot be read:\n\t %s\n", text);
        liveRegsReply(slot, 1.0);
        return;
    }
    if (slot < 0 || slot >= kSlotCount) {
        printf(SOUND_PREFIX_SERVER "slot %d outside 0..%d" SOUND_SAYS_NOTHING_REGISTERED "\n\t %s\n", slot,
               kSlotCount - 1, sourceName);
        liveRegsReply(slot, 1.0);
        return;
    }

    // Without a device nothing plays; the file is still converted at the rate asked of one.
    int rate = converterRateAt(&pitch, liveRate > 0 ? liveRate : SOUND_LIVE_ASKED_RATE);
    char path[kConverterPathSize];
    SlotFile output = {-1, ""};
    bool prepared = false;
    convertingSlot = slot;
    runnerWhileWaiting = liveRegsWait;
    if (converterOutputPath(path, sizeof path, slot) && slotFileCreate(&output, path) == 0)
        prepared = converterConvert(name, rate, output.path);
    runnerWhileWaiting = nullptr;
    convertingSlot = -1;

    if (slot > maxSource)
        maxSource = slot;
    SoundSource* replaced = sources[slot];
    sources[slot] = prepared ? openSoundFile(output.path) : nullptr;
    if (sources[slot] && !slotFileIsOpened(&output, sources[slot]->file, sourceName)) {
        closeSoundFile(sources[slot]);
        sources[slot] = nullptr;
    }
    slotFileRelease(&output);
    closeSoundFile(replaced);

    SoundSource* source = sources[slot];
    double duration = 1.0;
    if (source) {
        // The slot's level stays as the client last set it: the mixer holds it, not the source.
        registered[slot] = 1;
        looping[slot] = loopFlag;
        source->pitch = pitch;
        duration = static_cast<double>(source->dataSize) / static_cast<double>(sourceByteRate(source));
    } else {
        printf(SOUND_SAYS_OPEN_PROBLEM "\n\t %s\n", sourceName);
    }
    liveRegsReply(slot, duration);
}
