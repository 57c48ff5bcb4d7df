// The live mixer: per-slot gains that glide from block to block, switching on and fading off, the
// abandon fade, and the walk over the slots that mixes one block of any length.
//
// It reads sources[], registered[] and looping[] of the source table as the block mixer does (a source
// starts or loops by rewindSource, and is read through its read-ahead); whether a slot plays is its own
// state, set by liveMixerSwitch, not active[].
#pragma once
#include <cstdint>

#include "output/live_arithmetic.h"

// The frame rate the mixer's fades are timed at when liveMixerSetRate was not called.
constexpr int kLiveDefaultRate = 48000;
// "Off" fades over this long (at the rate set), the abandon fade over kLiveAbandonMilliseconds.
constexpr int kLiveOffMilliseconds = 5;
constexpr int kLiveAbandonMilliseconds = 500;
// A new level is reached over this many frames at 48000 Hz (two of the live way's 256-frame blocks,
// 10.7 ms; scaled with the rate set, rounded to the nearest frame, at least 1), block by block: with L
// frames of the span left, a block of n frames glides (by the formula of live_arithmetic.h) from its start
// gain f to
//   f + trunc((target - f) x min(n, L) / L)                       (64-bit, truncated toward zero)
// and L becomes L - min(n, L); the block that ends the span ends exactly at the target. With blocks of 256
// frames that is f + trunc((target - f) / 2), then the target. Levels from a browser come every 10 ms or
// so: a glide that spans the time between them keeps the staircase of glide-and-hold below hearing.
constexpr int kLiveSpanFrames = 512;

// Every slot off, at the level of a fresh slot (amplitude 0, balance 0.5: silent), nothing fading; the rate
// stays. serverReset calls it, so a server starts so.
void liveMixerReset();
// The device's frame rate (frames per second, 1 or more; others are ignored), which times the fades.
void liveMixerSetRate(int rate);
// New target gains for the slot, from the level law (live_arithmetic.h); a playing slot glides to them
// over kLiveSpanFrames, starting again from its gains now (a level equal to the target leaves the glide
// under way as it is). Amplitude 0 glides it to silence; a slot whose gains are 0 at both ends of a block
// is not read, so its source waits there until a level above 0 brings it back. Ends an abandon fade or its
// silence, gliding from where the fade stood. While the slot is off or fading off the level is kept for the
// next switch on. Slots outside 0..127 are ignored, as in every call below.
void liveMixerSetLevel(int slot, double amplitude, double balance);
// on (1): rewinds the slot's source (if it has one now) and starts the slot, its gains gliding from 0 to
// its level over the next block, also when it was playing. off (any other value): the slot's gains glide
// to 0 over kLiveOffMilliseconds, across as many blocks as that takes, and then the slot is off; nothing
// of an off slot is read or mixed.
void liveMixerSwitch(int slot, int on);
// The fade of a slot the client no longer refreshes: the gains glide from where they are to 0 over
// kLiveAbandonMilliseconds and stay 0 until the next liveMixerSetLevel. The slot stays on; while its gains
// are 0 at both ends of a block its source is not read, so it goes on from there when it is back. A slot
// already abandoned, off or fading off is left as it is.
void liveMixerAbandon(int slot);
// Mixes frames frames (0 or more; nothing happens for 0) of every playing slot into out, which it writes
// whole: 2 x frames interleaved 16-bit samples, left first, silence where nothing plays. Each slot's
// gains glide linearly across the block from the end of its last block to the block's part of the way
// to its targets (kLiveSpanFrames above; the first block after switching on, the off and abandon fades
// as said there; the glide's formula in live_arithmetic.h); the slots' contributions are summed in 32 bits
// and clamped to 16 bits once. More than kLiveMaxFrames frames are mixed as consecutive blocks of
// kLiveMaxFrames and the rest.
void liveMixBlock(int16_t* out, int frames);

// What a slot's state is, for tests and the live loop's diagnostics: whether it plays (1) or is off (0),
// and its gains at the end of the last block.
int liveMixerPlaying(int slot);
void liveMixerGains(int slot, int32_t gains[2]);
