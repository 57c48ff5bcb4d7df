// Other ways of reading the benchmark's sources, for the lower bounds beside the server's own read-ahead:
// one read per chunk through the stream's buffer (as the server read before), larger stream buffers, and
// read-aheads larger than the record's buffer. Each set has its own streams on the same files.
#pragma once
#include <cstdio>
#include <vector>

#include "bench_sources.h"

struct BenchReader {
    FILE* file = nullptr;
    std::vector<unsigned char> buffer;  // the chunks, or the read-ahead
    std::vector<char> streamBuffer;     // a stream buffer of the benchmark's own, when asked for
    int aheadSize = 0;                  // 0: one read per chunk; else the read-ahead's size
    int aheadAt = 0, aheadBytes = 0;
    int remaining = 0;  // bytes left in the pass, 0 or less: start again
    long dataOffset = 0;
    int dataSize = 0;
};

// One reader per source of bench: streamBufferSize 0 keeps the stream's own buffering, a size gives it a
// buffer of that many bytes, -1 none; aheadSize as in BenchReader. False, with a message, on failure.
bool benchReadersOpen(std::vector<BenchReader>* readers, const BenchSources* bench, int streamBufferSize,
                      int aheadSize);
void benchReadersClose(std::vector<BenchReader>* readers);
// The next chunk bytes of the reader's pass, whose passLeft bytes from the chunk on are still to come.
const unsigned char* benchReaderTake(BenchReader* reader, int chunk, int passLeft);
