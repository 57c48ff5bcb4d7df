// The block mixer: walks the slots, streams each playing source into mixBuffer and writes the block.
#include "output/block_mixer.h"

#include <cstdio>
#include <cstring>

#include "output/mix_fast.h"
#include "output/sound_device.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

int16_t mixBuffer[kMixSamples];

void mixerReset() {
    memset(mixBuffer, 0, sizeof mixBuffer);
}

// len: 0..8192 bytes, pos + len / 2 <= 8192 samples.
void addToStreaming(int slot, int bytes, int pos) {
    SoundSource* source = sources[slot];
    if (source == nullptr)
        return;
    if (sourceBitsPerSample(source) != 16) {
        puts("woops, addToStreaming not for this type");
        return;
    }
    int n = bytes / 2;
    if (n <= 0)
        return;
    mixAddChunkFast(mixBuffer + pos, source->buffer + source->chunkAt, n, source->amplitude, source->balance);
}

void streamSource(int slot, int len, int pos) {
    SoundSource* source = sources[slot];
    // A negative length would turn into a huge read size.
    if (source == nullptr || len < 0)
        return;
    for (;;) {
        int rem = source->bytesRemaining;
        if (rem == kNeverStarted) {
            rewindSource(source);
            rem = source->bytesRemaining;
        }
        if (rem <= 0) {
            if (looping[slot] != 1)
                return;
            rewindSource(source);
            rem = source->bytesRemaining;
            if (rem <= 0)
                return;
        }
        int chunk = rem < len ? rem : len;
        source->bytesRemaining = rem - chunk;
        // A short or failed read mixes whatever the buffer holds.
        sourceReadChunk(source, chunk, rem);
        addToStreaming(slot, chunk, pos);
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

void mixBlock(int len) {
    // No chunk may exceed a source's read buffer.
    if (len > kSourceBufferSize)
        len = kSourceBufferSize;
    if (len < 0)
        len = 0;
    int last = maxSource < kSlotCount ? maxSource : kSlotCount - 1;
    for (int i = 0; i <= last; i++) {
        SoundSource* source = sources[i];
        if (active[i] != 1 || registered[i] != 1 || source == nullptr)
            continue;
        if (source->amplitude > 0)
            streamSource(i, len, 0);
        int32_t amplitude = source->amplitude;
        source->amplitude = amplitude > 5 ? amplitude - 5 : 0;
    }
    deviceWrite(mixBuffer, static_cast<size_t>(len));
}
