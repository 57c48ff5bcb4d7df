// Command dispatcher: "REGS" converts and registers a sound file into a slot, "AMPL" sets a slot's loudness
// and drives the output one step, "ACTV" switches a slot on or off.
#include "control/command_dispatcher.h"

#include <cstdio>
#include <cstring>

#include "control/conversion_wait.h"
#include "control/converter_line.h"
#include "control/converter_run.h"
#include "control/message_channel.h"
#include "control/printed_text.h"
#include "control/regs_command.h"
#include "control/slot_file.h"
#include "output/output_pacing.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"
#include "sound_protocol.h"

// The received text may fill all 256 bytes without a NUL; commands are parsed from this bounded copy.
static char commandText[kMessageTextSize + 1];
// The text as the complaints about a malformed command print it.
static char printed[kPrintedTextSize];

static void dispatcherCopyText() {
    int length = receivedTextLength();
    memset(commandText, 0, sizeof commandText);
    memcpy(commandText, msg.mtext, length);
}

static bool dispatcherValidSlot(int slot) {
    return slot >= 0 && slot < kSlotCount;
}

// Client value x 100, truncated toward zero, as the client library predicts it.
static int32_t dispatcherScaled(float value) {
    return sound_hundredths(value);
}

static void dispatcherReply(int slot, double duration) {
    char reply[128];
    snprintf(reply, sizeof reply, "REGS %d %f", slot, static_cast<double>(static_cast<float>(duration)));
    sendReply(reply);
}

static void dispatcherRegister() {
    int length = receivedTextLength();
    char name[kRegsNameLimit + 1];
    int end = regsReadName(commandText, length, name);
    memcpy(sourceName, name, strlen(name) + 1);

    int slot = -1, loopFlag = 0;
    float pitch = 1.0f;
    if (regsReadNumbers(commandText + end, &slot, &loopFlag, &pitch) < 5) {
        printf(SOUND_SAYS_MALFORMED_REGS ", its numbers cannot be read:\n\t %s\n",
               printedText(printed, commandText));
        dispatcherReply(slot, 1.0);
        return;
    }
    if (!dispatcherValidSlot(slot)) {
        printf(SOUND_PREFIX_SERVER "slot %d outside 0..%d" SOUND_SAYS_NOTHING_REGISTERED "\n\t %s\n", slot,
               kSlotCount - 1, sourceName);
        dispatcherReply(slot, 1.0);
        return;
    }

    int rate = converterRate(&pitch);
    char path[kConverterPathSize];
    SlotFile output = {-1, ""};
    bool prepared = false;
    // Foreground run: the file is complete when the call returns, the other slots having played on
    // meanwhile. A failed conversion leaves the empty file, which the header reader refuses.
    conversionBegin(slot);
    if (converterOutputPath(path, sizeof path, slot) && slotFileCreate(&output, path) == 0)
        prepared = converterConvert(name, rate, &output);
    conversionEnd();

    if (slot > maxSource)
        maxSource = slot;
    SoundSource* replaced = sources[slot];
    sources[slot] = prepared ? openSoundFile(output.path) : nullptr;
    if (sources[slot] && !slotFileIsOpened(&output, sources[slot]->file, sourceName)) {
        closeSoundFile(sources[slot]);
        sources[slot] = nullptr;
    }
    slotFileRelease(&output);
    // The source a repeated "REGS" replaces is held by nothing else.
    closeSoundFile(replaced);

    SoundSource* source = sources[slot];
    double duration = 1.0;
    if (source) {
        registered[slot] = 1;
        looping[slot] = loopFlag;
        source->amplitude = 0;
        source->balance = 50;
        source->pitch = pitch;
        duration = static_cast<double>(source->dataSize) / static_cast<double>(sourceByteRate(source));
    } else {
        printf(SOUND_SAYS_OPEN_PROBLEM "\n\t %s\n", sourceName);
    }
    dispatcherReply(slot, duration);
}

static void dispatcherAmplitude() {
    int slot;
    float amplitude, balance, unused;
    int read = sscanf(commandText, "AMPL %d %f %f %f", &slot, &amplitude, &balance, &unused);
    if (read < 4) {
        printf("SoundServer:malformed AMPL command, its numbers cannot be read:\n\t %s\n",
               printedText(printed, commandText));
    } else if (dispatcherValidSlot(slot) && registered[slot] == 1 && sources[slot]) {
        sources[slot]->amplitude = dispatcherScaled(amplitude);
        sources[slot]->balance = dispatcherScaled(balance);
    }
    // The client's stream of "AMPL" commands is the output clock, whatever the command held.
    pumpOutput();
}

static void dispatcherActivate() {
    int slot, value;
    if (sscanf(commandText, "ACTV %d %d", &slot, &value) < 2) {
        printf("SoundServer:malformed ACTV command, its numbers cannot be read:\n\t %s\n",
               printedText(printed, commandText));
        return;
    }
    if (!dispatcherValidSlot(slot))
        return;
    active[slot] = value;
    if (value == 1)
        rewindSource(sources[slot]);
}

void processCommand() {
    if (receivedTextBegins("REGS")) {
        dispatcherCopyText();
        dispatcherRegister();
    } else if (receivedTextBegins("AMPL")) {
        dispatcherCopyText();
        dispatcherAmplitude();
    } else if (receivedTextBegins("ACTV")) {
        dispatcherCopyText();
        dispatcherActivate();
    }
}
