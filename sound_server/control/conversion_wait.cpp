// The waits for a "REGS" command's converters: the other slots play on, steered by their "AMPL" and "ACTV" as
// between commands; whatever depends on the registration waits for its reply, in the order sent.
#include "control/conversion_wait.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "control/command_dispatcher.h"
#include "control/conversion_bounds.h"
#include "control/message_channel.h"
#include "control/slot_file.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "runner/command_runner.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

namespace {

// How often the queue is looked at and the device's need measured: well inside a 46 ms block.
constexpr int kConversionTickMs = 5;

char heldText[kMessageTextSize];
int heldBytes = -1;  // -1: nothing held
int convertingSlot = -1;
// Cleared once a command is held or the queue refused a receive: from then on the registration's reply comes
// first.
bool receiving = false;
// The files of the converter being waited for, checked against the bounds on each tick.
ConversionWatch* watching = nullptr;

// True for a well-formed "AMPL" or "ACTV" of a slot other than slot; anything else may depend on the
// registration (it names its slot, or is another "REGS", a "QUIT", or malformed and prints its complaint).
bool conversionTakes(int slot) {
    char text[kMessageTextSize + 1];
    int length = receivedTextLength();
    memcpy(text, msg.mtext, length);
    text[length] = '\0';
    int named;
    float a, b, c;
    int value;
    if (receivedTextBegins("AMPL"))
        return sscanf(text, "AMPL %d %f %f %f", &named, &a, &b, &c) == 4 && named != slot;
    if (receivedTextBegins("ACTV"))
        return sscanf(text, "ACTV %d %d", &named, &value) == 2 && named != slot;
    return false;
}

// A slot heard now, or a block the device still holds: without them the device is let run empty, as it
// always was while nothing plays.
bool conversionSomethingHeard() {
    if (deviceHoldsBlock())
        return true;
    int last = maxSource < kSlotCount ? maxSource : kSlotCount - 1;
    for (int i = 0; i <= last; i++)
        if (active[i] == 1 && registered[i] == 1 && sources[i] != nullptr && sources[i]->amplitude > 0)
            return true;
    return false;
}

bool conversionChildEnded(pid_t child) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == child;
}

// One round of the other slots' work while the registration waits: the commands it takes, and the output.
void conversionServe() {
    while (receiving) {
        if (receiveCommandNow() < 0) {
            // Anything but an empty queue fails again at the next receive, which then ends the server.
            receiving = errno == ENOMSG;
            break;
        }
        if (conversionTakes(convertingSlot)) {
            processCommand();
            continue;
        }
        memcpy(heldText, msg.mtext, static_cast<size_t>(receivedBytes));
        heldBytes = receivedBytes;
        receiving = false;
    }
    // The pacing renders only when the device is short of blocks, with the usual lowering of every slot,
    // so a client that sends nothing meanwhile hears its sounds fade as between commands.
    if (conversionSomethingHeard())
        pumpOutput();
}

void conversionWait(pid_t child) {
    // Wakes at the converter's end at once where the system offers a descriptor for the child.
    int childFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (watching)
        conversionWatchProcess(watching, child);
    while (!conversionChildEnded(child)) {
        // Ended at once when past a bound; the wait then goes on until it is gone.
        if (watching && watching->passed == kBoundKept &&
            conversionWatchCheck(watching, conversionNowMs()) != kBoundKept)
            kill(child, SIGKILL);
        conversionServe();
        if (childFd >= 0) {
            pollfd ended = {childFd, POLLIN, 0};
            poll(&ended, 1, kConversionTickMs);
        } else {
            timespec tick = {0, kConversionTickMs * 1000000L};
            nanosleep(&tick, nullptr);
        }
    }
    if (childFd >= 0)
        close(childFd);
}

}  // namespace

void conversionBegin(int slot) {
    convertingSlot = slot;
    receiving = heldBytes < 0;
    runnerWhileWaiting = conversionWait;
    slotFileWhileWaiting = conversionServe;
}

void conversionWatchFiles(ConversionWatch* watch) {
    watching = watch;
}

void conversionEnd() {
    runnerWhileWaiting = nullptr;
    slotFileWhileWaiting = nullptr;
    watching = nullptr;
    convertingSlot = -1;
    receiving = false;
}

bool conversionTakeHeld() {
    if (heldBytes < 0)
        return false;
    // Only the received bytes are put back: the rest of msg holds what a receive after the reply leaves.
    msg.mtype = 1;
    memcpy(msg.mtext, heldText, static_cast<size_t>(heldBytes));
    receivedBytes = heldBytes;
    heldBytes = -1;
    return true;
}

void conversionReset() {
    conversionEnd();
    heldBytes = -1;
}
