// The live way's "REGS": the text read as the exact way reads it, the rate from the device's and the pitch,
// and the registration handed to the background conversions.
#include "control/live_regs.h"

#include <cstdio>

#include "control/converter_line.h"
#include "control/live_conversion.h"
#include "control/message_channel.h"
#include "control/regs_command.h"
#include "output/live_device.h"
#include "sound_protocol.h"

void liveRegsTake(const char* text, int length) {
    char name[kRegsNameLimit + 1];
    int end = regsReadName(text, length, name);
    int slot = -1, loopFlag = 0;
    float pitch = 1.0f;
    if (regsReadNumbers(text + end, &slot, &loopFlag, &pitch) < 5) {
        printf(SOUND_SAYS_MALFORMED_REGS ", its numbers cannot be read:\n\t %s\n", text);
        char reply[64];
        snprintf(reply, sizeof reply, "REGS %d %f", slot, 1.0);
        sendReply(reply);
        return;
    }
    // Without a device nothing plays; the file is still converted at the rate asked of one.
    int rate = converterRateAt(&pitch, liveRate > 0 ? liveRate : SOUND_LIVE_ASKED_RATE);
    liveConversionStart(slot, name, loopFlag, pitch, rate);
}
