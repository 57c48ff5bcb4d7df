// The one reset of the server's process-wide state: each part that holds state resets its own.
#include "control/server_reset.h"

#include "control/conversion_wait.h"
#include "control/live_conversion.h"
#include "control/live_hold.h"
#include "control/message_channel.h"
#include "control/own_place.h"
#include "output/block_mixer.h"
#include "output/live_device.h"
#include "output/live_mixer.h"
#include "output/live_pacing.h"
#include "output/output_pacing.h"
#include "output/sound_device.h"
#include "sources/source_table.h"

void serverReset() {
    sourceTableReset();
    mixerReset();
    pacingReset();
    deviceReset();
    channelReset();
    conversionReset();
    ownPlaceReset();
    liveDeviceReset();
    livePacingReset();
    liveMixerReset();
    liveConversionReset();
    liveHoldReset();
}
