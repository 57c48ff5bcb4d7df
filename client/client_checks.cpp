// The arguments every call checks before anything is sent: slots, levels, deadlines and buffers that the
// protocol or the call cannot mean are refused with the reason.
#include <cmath>

#include "client_internal.h"

// On refusal the reason goes through client_fail into the client's error text; a null client is
// accepted there and simply leaves no message.
bool client_slot_valid(SoundClient* client, int slot) {
    if (slot >= 0 && slot < SOUND_SLOT_COUNT)
        return true;
    client_fail(client, "slot %d is outside 0..%d", slot, SOUND_SLOT_COUNT - 1);
    return false;
}

bool client_level_valid(SoundClient* client, int slot, float amplitude, float balance) {
    // The slot's own failure message is kept, so a bad slot is reported before either level is
    // looked at.
    if (!client_slot_valid(client, slot))
        return false;
    // NaN compares false against both bounds, so the range tests alone would let it through;
    // isfinite stops it.
    if (!std::isfinite(amplitude) || amplitude < 0.0f || amplitude > 1.0f) {
        client_fail(client,
                    "amplitude %g for slot %d is outside 0..1 (0 pauses the slot, 0.98 plays the file's own "
                    "level, 1 doubles it; more plays no louder)",
                    static_cast<double>(amplitude), slot);
        return false;
    }
    if (!std::isfinite(balance) || balance < 0.0f || balance > 1.0f) {
        client_fail(client,
                    "balance %g for slot %d is outside 0..1 (0 right only, 0.5 centre, 1 left only; beyond, "
                    "one channel would get a negative gain)",
                    static_cast<double>(balance), slot);
        return false;
    }
    return true;
}

bool client_timeout_valid(SoundClient* client, const char* call, int timeoutMs) {
    // Zero passes: client_receive then looks at the queue once and gives up if nothing is there.
    if (timeoutMs >= 0)
        return true;
    client_fail(client, "%s: a deadline of %d ms is before now (0 is one try)", call, timeoutMs);
    return false;
}

bool client_buffer_valid(SoundClient* client, const char* call, const void* data, size_t size) {
    // A non-null pointer with size 0 is refused too. client_send_within passes 1 for the size, so
    // there only the pointer decides.
    if (data && size > 0)
        return true;
    client_fail(client, "%s: no buffer to fill or send (%s, %zu bytes)", call, data ? "given" : "null", size);
    return false;
}
