// The live way's commands: levels and switches reach the mixer at once, and each counts as the slot's
// refresh; those for a slot whose registration is still to answer are kept for its new sound.
#include "control/live_commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/live_conversion.h"
#include "control/live_hold.h"
#include "control/live_regs.h"
#include "control/message_channel.h"
#include "output/live_mixer.h"
#include "sources/source_table.h"

namespace {

bool liveValidSlot(int slot) {
    return slot >= 0 && slot < kSlotCount;
}

void liveSetLevel(int slot, double amplitude, double balance) {
    liveMixerSetLevel(slot, amplitude, balance);
}

void liveSetSwitch(int slot, int value) {
    active[slot] = value;
    liveMixerSwitch(slot, value == 1 ? 1 : 0);
}

void liveLevel(const char* text) {
    int slot;
    double amplitude, balance, unused;
    if (sscanf(text, "AMPL %d %lf %lf %lf", &slot, &amplitude, &balance, &unused) < 4) {
        printf("SoundServer:malformed AMPL command, its numbers cannot be read:\n\t %s\n", text);
        return;
    }
    if (!liveValidSlot(slot))
        return;
    if (!std::isfinite(amplitude) || !std::isfinite(balance)) {
        printf("SoundServer:AMPL with a level that is not a finite number, not taken:\n\t %s\n", text);
        return;
    }
    // A slot being registered plays its old sound meanwhile, refreshed by the levels kept for the new one.
    liveHoldRefresh(slot, liveNowMs());
    if (liveConversionBusy(slot))
        liveConversionKeepLevel(slot, amplitude, balance);
    else
        liveSetLevel(slot, amplitude, balance);
}

void liveSwitch(const char* text) {
    int slot, value;
    if (sscanf(text, "ACTV %d %d", &slot, &value) < 2) {
        printf("SoundServer:malformed ACTV command, its numbers cannot be read:\n\t %s\n", text);
        return;
    }
    if (!liveValidSlot(slot))
        return;
    if (value == 1)
        liveHoldRefresh(slot, liveNowMs());
    if (liveConversionBusy(slot))
        liveConversionKeepSwitch(slot, value);
    else
        liveSetSwitch(slot, value);
}

}  // namespace

void liveCommandTake() {
    // The received text may fill all 256 bytes without a NUL.
    char text[kMessageTextSize + 1];
    int length = receivedTextLength();
    memcpy(text, msg.mtext, static_cast<size_t>(length));
    text[length] = '\0';
    if (receivedTextBegins("QUIT")) {
        liveConversionQuit();
        exit(0);
    }
    if (receivedTextBegins("REGS"))
        liveRegsTake(text, length);
    else if (receivedTextBegins("AMPL"))
        liveLevel(text);
    else if (receivedTextBegins("ACTV"))
        liveSwitch(text);
}

void liveCommandsApplyInstalled() {
    LiveInstalled installed;
    while (liveConversionTakeInstalled(&installed)) {
        if (!liveValidSlot(installed.slot))
            continue;
        if (installed.hasLevel)
            liveSetLevel(installed.slot, installed.amplitude, installed.balance);
        if (installed.hasSwitch)
            liveSetSwitch(installed.slot, installed.value);
    }
}
