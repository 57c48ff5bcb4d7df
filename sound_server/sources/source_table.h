// The process-wide source table of the server: one entry per slot 0..127, and the name of the latest "REGS"
// file.
#pragma once
#include "sound_protocol.h"

struct SoundSource;

constexpr int kSlotCount = SOUND_SLOT_COUNT;
// 287 name characters and the terminating NUL.
constexpr int kSourceNameSize = 288;

// A reader treats exactly 1 as set and any other value as clear.
extern SoundSource* sources[kSlotCount];
extern int registered[kSlotCount];
extern int active[kSlotCount];
extern int looping[kSlotCount];
// Highest slot named by any "REGS", -1 before the first; never lowered.
extern int maxSource;

extern char sourceName[kSourceNameSize];

// Start-up state: no slot registered, switched on or holding a source.
void sourceTableClear();
// Back to a fresh server's table: every held source closed, no slot looping, no slot named, no name.
void sourceTableReset();
