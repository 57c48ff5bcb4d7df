// The one reset of the server's process-wide state.
#include "control/server_reset.h"

#include <cstring>

#include "control/conversion_wait.h"
#include "control/message_channel.h"
#include "output/block_mixer.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

void serverReset() {
    for (int slot = 0; slot < kSlotCount; slot++) {
        closeSoundFile(sources[slot]);
        looping[slot] = 0;
    }
    sourceTableClear();
    maxSource = -1;
    memset(sourceName, 0, sizeof sourceName);
    memset(mixBuffer, 0, sizeof mixBuffer);
    firstBlock = -1;
    blockBytes = 0;
    freeAtOpen = 0;
    freeNow = 0;
    deviceDropHeld();
    memset(&msg, 0, sizeof msg);
    receivedBytes = 0;
    conversionDropHeld();
}
