// Storage of the source table shared by the dispatcher (writer) and the mixer (reader).
#include "sources/source_table.h"

#include <cstring>

#include "sources/sound_source.h"

SoundSource* sources[kSlotCount];
int registered[kSlotCount];
int active[kSlotCount];
int looping[kSlotCount];
int maxSource = -1;
char sourceName[kSourceNameSize];

void sourceTableClear() {
    // looping keeps its process-start zeros: only a successful "REGS" writes it.
    for (int i = 0; i < kSlotCount; i++) {
        registered[i] = 0;
        active[i] = 0;
        sources[i] = nullptr;
    }
}

void sourceTableReset() {
    for (int slot = 0; slot < kSlotCount; slot++) {
        closeSoundFile(sources[slot]);
        looping[slot] = 0;
    }
    sourceTableClear();
    maxSource = -1;
    memset(sourceName, 0, sizeof sourceName);
}
