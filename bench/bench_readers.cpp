// Other ways of reading the benchmark's sources: streams of the benchmark's own on the sources' files.
#include "bench_readers.h"

#include <cstring>
#include <string>

#include "sources/sound_source.h"
#include "sources/source_table.h"

// Opens a second set of streams on the WAV files that benchSourcesOpen wrote and hands out their
// bytes in chunks, either with one fread per chunk or from a read-ahead. The sources must be open
// first, since the paths come from bench->dir and the data's place from the source table. After a
// failure the streams opened so far stay in the vector for benchReadersClose.
bool benchReadersOpen(std::vector<BenchReader>* readers, const BenchSources* bench, int streamBufferSize,
                      int aheadSize) {
    readers->resize(static_cast<size_t>(bench->count));
    for (int i = 0; i < bench->count; i++) {
        BenchReader& r = (*readers)[static_cast<size_t>(i)];
        std::string path = bench->dir + "/source" + std::to_string(i) + ".wav";
        r.file = fopen(path.c_str(), "r");
        if (!r.file) {
            perror(path.c_str());
            return false;
        }
        if (streamBufferSize > 0) {
            r.streamBuffer.resize(static_cast<size_t>(streamBufferSize));
            // setvbuf has to come before the first read, and the buffer must outlive the stream.
            setvbuf(r.file, r.streamBuffer.data(), _IOFBF, r.streamBuffer.size());
        } else if (streamBufferSize < 0) {
            setvbuf(r.file, nullptr, _IONBF, 0);
        }
        r.aheadSize = aheadSize;
        r.buffer.assign(static_cast<size_t>(aheadSize > 0 ? aheadSize : kSourceBufferSize), 0);
        r.dataOffset = sources[i]->dataOffset;
        r.dataSize = sources[i]->dataSize;
        r.remaining = 0;
    }
    return true;
}

void benchReadersClose(std::vector<BenchReader>* readers) {
    for (BenchReader& r : *readers)
        if (r.file)
            fclose(r.file);
    // The streams are closed first because clear frees the buffers that setvbuf gave them.
    readers->clear();
}

const unsigned char* benchReaderTake(BenchReader* r, int chunk, int passLeft) {
    unsigned char* buffer = r->buffer.data();
    if (r->aheadSize == 0) {
        size_t got = fread(buffer, static_cast<size_t>(chunk), 1, r->file);
        (void)got;
        return buffer;
    }
    // As the server's sourceReadChunk, with a buffer of aheadSize bytes.
    if (r->aheadBytes < chunk) {
        memmove(buffer, buffer + r->aheadAt, static_cast<size_t>(r->aheadBytes));
        r->aheadAt = 0;
        // With aheadSize 4096, chunk 1024, 100 bytes held and passLeft 5000, unread is 4900 and
        // room 3996, so 3996 are read. Near the end of a pass want still rises to what the chunk
        // lacks.
        int unread = passLeft - r->aheadBytes, room = r->aheadSize - r->aheadBytes;
        int want = unread < room ? unread : room;
        if (want < chunk - r->aheadBytes)
            want = chunk - r->aheadBytes;
        size_t got = fread(buffer + r->aheadBytes, 1, static_cast<size_t>(want), r->file);
        (void)got;
        r->aheadBytes += want;
    }
    const unsigned char* at = buffer + r->aheadAt;
    r->aheadAt += chunk;
    r->aheadBytes -= chunk;
    return at;
}
