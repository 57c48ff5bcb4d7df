// The live way's commands: levels and switches reach the mixer at once; whatever depends on a registration
// that is still to answer waits for it, so each slot sees its commands in the order sent.
#include "control/live_commands.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/live_hold.h"
#include "control/live_regs.h"
#include "control/message_channel.h"
#include "control/regs_command.h"
#include "output/live_mixer.h"
#include "sources/source_table.h"

namespace {

enum class Kind { quit, regs, ampl, actv, other };

struct Kept {
    char text[kMessageTextSize];
    int bytes;
    int slot;  // the slot it names, -1 for none
};

constexpr int kKeptLimit = 64;
Kept kept[kKeptLimit];
int keptFirst = 0;
int keptCount = 0;
// Kept commands that name each slot.
int keptFor[kSlotCount];
bool quitKept = false;

bool liveValidSlot(int slot) {
    return slot >= 0 && slot < kSlotCount;
}

// The received text as a string: it may fill all 256 bytes without a NUL.
void liveCopyText(char* text) {
    int length = receivedTextLength();
    memcpy(text, msg.mtext, static_cast<size_t>(length));
    text[length] = '\0';
}

// What the text in msg is, and the slot it names (-1 when none can be read).
Kind liveKindOf(const char* text, int* slot) {
    *slot = -1;
    int value;
    if (receivedTextBegins("QUIT"))
        return Kind::quit;
    if (receivedTextBegins("AMPL")) {
        if (sscanf(text, "AMPL %d", &value) == 1)
            *slot = value;
        return Kind::ampl;
    }
    if (receivedTextBegins("ACTV")) {
        if (sscanf(text, "ACTV %d", &value) == 1)
            *slot = value;
        return Kind::actv;
    }
    if (receivedTextBegins("REGS")) {
        char name[kRegsNameLimit + 1];
        int end = regsReadName(text, receivedTextLength(), name);
        int loopFlag;
        float pitch;
        if (regsReadNumbers(text + end, &value, &loopFlag, &pitch) >= 1)
            *slot = value;
        return Kind::regs;
    }
    return Kind::other;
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
    // The level belongs to the slot: kept across registrations, heard whenever a sound plays in it.
    liveMixerSetLevel(slot, amplitude, balance);
    liveHoldRefresh(slot, liveNowMs());
}

void liveSwitch(const char* text) {
    int slot, value;
    if (sscanf(text, "ACTV %d %d", &slot, &value) < 2) {
        printf("SoundServer:malformed ACTV command, its numbers cannot be read:\n\t %s\n", text);
        return;
    }
    if (!liveValidSlot(slot))
        return;
    active[slot] = value;
    liveMixerSwitch(slot, value == 1 ? 1 : 0);
    if (value == 1)
        liveHoldRefresh(slot, liveNowMs());
}

void liveTake(Kind kind, const char* text) {
    switch (kind) {
        case Kind::quit:
            exit(0);
        case Kind::regs:
            liveRegsTake();
            break;
        case Kind::ampl:
            liveLevel(text);
            break;
        case Kind::actv:
            liveSwitch(text);
            break;
        case Kind::other:
            break;
    }
}

bool liveSlotWaits(int slot) {
    return liveValidSlot(slot) && (keptFor[slot] > 0 || liveRegsConverting() == slot);
}

void liveKeep(int slot) {
    Kept& entry = kept[(keptFirst + keptCount) % kKeptLimit];
    memcpy(entry.text, msg.mtext, static_cast<size_t>(receivedBytes));
    entry.bytes = receivedBytes;
    entry.slot = liveValidSlot(slot) ? slot : -1;
    if (entry.slot >= 0)
        keptFor[entry.slot]++;
    keptCount++;
}

}  // namespace

void liveCommandOffer() {
    char text[kMessageTextSize + 1];
    liveCopyText(text);
    int slot;
    Kind kind = liveKindOf(text, &slot);
    bool busy = liveRegsConverting() >= 0 || keptCount > 0;
    bool keep = kind == Kind::quit || kind == Kind::regs ? busy : liveSlotWaits(slot);
    if (!keep) {
        liveTake(kind, text);
        return;
    }
    liveKeep(slot);
    if (kind == Kind::quit)
        quitKept = true;
}

void liveCommandsTakeKept() {
    while (keptCount > 0 && liveRegsConverting() < 0) {
        Kept& entry = kept[keptFirst];
        // Put back as if just received; only the received bytes, as a receive leaves the rest of msg.
        msg.mtype = 1;
        memcpy(msg.mtext, entry.text, static_cast<size_t>(entry.bytes));
        receivedBytes = entry.bytes;
        if (entry.slot >= 0)
            keptFor[entry.slot]--;
        keptFirst = (keptFirst + 1) % kKeptLimit;
        keptCount--;
        char text[kMessageTextSize + 1];
        liveCopyText(text);
        int slot;
        liveTake(liveKindOf(text, &slot), text);
    }
}

bool liveCommandsFull() {
    return quitKept || keptCount >= kKeptLimit;
}

void liveCommandsReset() {
    keptFirst = 0;
    keptCount = 0;
    quitKept = false;
    for (int i = 0; i < kSlotCount; i++)
        keptFor[i] = 0;
}
