// The life of a sound source record: opening a converted WAV file into a new record, rewinding it to the
// start of its sample data and closing it.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sources/growing_source.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

// A record for the file at path, opened and its header read: by readWavHeader, or quietly for a file still
// being written. nullptr when any of it fails; only readWavHeader's refusals are printed, by it.
static SoundSource* sourceOpen(const char* path, bool growing) {
    SoundSource* source = static_cast<SoundSource*>(malloc(sizeof(SoundSource)));
    if (source == nullptr)
        return nullptr;
    // The tag windows may reach past the bytes a short file delivers; they must find zeros there, not
    // leftovers of the allocator.
    memset(source->buffer, 0, sizeof(source->buffer));
    source->file = fopen(path, "r");
    source->bytesRemaining = kNeverStarted;
    source->aheadAt = source->aheadBytes = source->chunkAt = source->aheadWhole = 0;
    source->convertedBytes = -1;
    if (source->file == nullptr) {
        // The caller reports the failure with its own message.
        free(source);
        return nullptr;
    }
    // The record's own buffer does the buffering: the stream's would copy every byte once more and cost
    // 4 KiB per slot.
    setvbuf(source->file, nullptr, _IONBF, 0);
    // Every read of a playing source would otherwise check whether the access time is due; the server owns
    // its converted files, and on a file it does not own the flag is refused and reading goes on as before.
    int flags = fcntl(fileno(source->file), F_GETFL);
    if (flags >= 0)
        (void)fcntl(fileno(source->file), F_SETFL, flags | O_NOATIME);
    int kind = growing ? readWavHeaderQuietly(source) : readWavHeader(source);
    if (kind == static_cast<int>(kWavKind)) {
        source->kind = kWavKind;
        if (growing)
            source->convertedBytes = 0;
        return source;
    }
    if (!growing)
        printf("unknown file type: %s\n", sourceName);
    fclose(source->file);
    free(source);
    return nullptr;
}

SoundSource* openSoundFile(const char* path) {
    return sourceOpen(path, false);
}

SoundSource* growingSourceOpen(const char* path) {
    return sourceOpen(path, true);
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
    // A short sound that loops would otherwise cost a seek and a read each time round, several per block.
    if (source->aheadWhole == 1) {
        source->aheadAt = 0;
        source->aheadBytes = source->dataSize;
        return;
    }
    source->aheadAt = source->aheadBytes = 0;
    // A failed seek is not detected: the source then plays from wherever its file stands.
    int moved = fseek(source->file, source->dataOffset, SEEK_SET);
    (void)moved;
}

// As fread on the unbuffered stream, without its locking and bookkeeping: reads until count bytes, the end of
// the file or an error, and returns the bytes read. The stream holds no bytes of its own, so its position
// stays the file's.
static int sourceReadFile(SoundSource* source, unsigned char* to, int count) {
    int fd = fileno(source->file);
    int total = 0;
    while (count > 0) {
        ssize_t got = read(fd, to, static_cast<size_t>(count));
        if (got <= 0)
            break;
        to += got;
        count -= static_cast<int>(got);
        total += static_cast<int>(got);
    }
    return total;
}

// The chunk of a file its converter still writes: what is written, read ahead as far as the buffer and the
// writing allow; where the writing stands short of the chunk, silence, and the pass waits there.
static void sourceReadGrowing(SoundSource* source, int chunk, int passLeft) {
    unsigned char* buffer = source->buffer;
    int at = source->aheadAt, ahead = source->aheadBytes;
    if (ahead < chunk) {
        memmove(buffer, buffer + at, static_cast<size_t>(ahead));
        at = 0;
        // The pass starts at the first sample byte, so the chunk's place in the data is dataSize - passLeft.
        long long unreadAt = static_cast<long long>(source->dataSize) - passLeft + ahead;
        long long written = source->convertedBytes - unreadAt;
        int unread = passLeft - ahead;
        int want = kSourceBufferSize - ahead;
        if (unread < want)
            want = unread;
        if (written < want)
            want = written > 0 ? static_cast<int>(written) : 0;
        if (want > 0)
            ahead += sourceReadFile(source, buffer + ahead, want);
        if (ahead < chunk) {
            memset(buffer + ahead, 0, static_cast<size_t>(chunk - ahead));
            source->bytesRemaining += chunk - ahead;
            source->chunkAt = 0;
            source->aheadAt = source->aheadBytes = 0;
            return;
        }
    }
    source->chunkAt = at;
    source->aheadAt = at + chunk;
    source->aheadBytes = ahead - chunk;
}

void sourceReadChunk(SoundSource* source, int chunk, int passLeft) {
    if (source->convertedBytes >= 0) {
        sourceReadGrowing(source, chunk, passLeft);
        return;
    }
    unsigned char* buffer = source->buffer;
    int at = source->aheadAt, ahead = source->aheadBytes;
    if (ahead < chunk) {
        // The rest moves to the front, and the pass fills the buffer behind it: one read for several chunks.
        memmove(buffer, buffer + at, static_cast<size_t>(ahead));
        at = 0;
        int unread = passLeft - ahead;
        int room = kSourceBufferSize - ahead;
        int want = unread < room ? unread : room;
        if (want < chunk - ahead)
            want = chunk - ahead;
        (void)sourceReadFile(source, buffer + ahead, want);
        // A pass read whole from its start stays in the buffer for the next ones.
        source->aheadWhole = ahead == 0 && want == passLeft && passLeft == source->dataSize ? 1 : 0;
        ahead += want;
    }
    source->chunkAt = at;
    source->aheadAt = at + chunk;
    source->aheadBytes = ahead - chunk;
}
