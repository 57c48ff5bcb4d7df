// The live way's hold of levels: a switched-on slot keeps its level as long as "AMPL" or "ACTV 1" refresh
// it; one left alone for SOUND_LIVE_HOLD_MS is abandoned (glides to silence) until its next "AMPL", so a
// client that dies goes quiet.
#pragma once

// Milliseconds of the monotonic clock.
long long liveNowMs();
// The slot (0..127) was told its level or switched on at nowMs.
void liveHoldRefresh(int slot, long long nowMs);
// Abandons every switched-on slot not refreshed within the hold before nowMs; each once per refresh.
void liveHoldCheck(long long nowMs);
// No slot refreshed yet.
void liveHoldReset();
