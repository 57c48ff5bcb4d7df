// The life of a sound source record: opening a converted WAV file into a new record, rewinding it to the
// start of its sample data and closing it.
#include <cstdlib>
#include <cstring>

#include "sources/sound_source.h"
#include "sources/source_table.h"

SoundSource* openSoundFile(const char* path) {
    SoundSource* source = static_cast<SoundSource*>(malloc(sizeof(SoundSource)));
    if (source == nullptr)
        return nullptr;
    // The tag windows may reach past the bytes a short file delivers; they must find zeros there, not
    // leftovers of the allocator.
    memset(source->buffer, 0, sizeof(source->buffer));
    source->file = fopen(path, "r");
    source->bytesRemaining = kNeverStarted;
    if (source->file == nullptr) {
        // The caller reports the failure with its own message.
        free(source);
        return nullptr;
    }
    if (readWavHeader(source) == static_cast<int>(kWavKind)) {
        source->kind = kWavKind;
        return source;
    }
    printf("unknown file type: %s\n", sourceName);
    fclose(source->file);
    free(source);
    return nullptr;
}

void closeSoundFile(SoundSource* source) {
    if (source == nullptr)
        return;
    fclose(source->file);
    free(source);
}

void rewindSource(SoundSource* source) {
    if (source == nullptr)
        return;
    source->bytesRemaining = source->dataSize;
    // A failed seek is not detected: the source then plays from wherever its file stands.
    int moved = fseek(source->file, source->dataOffset, SEEK_SET);
    (void)moved;
}
