// Following a converter's output while it is written: the bytes it has written count, the final header's
// size once it has ended.
#include "sources/growing_source.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Above every size a server's converter may write (the conversion bounds stop at 1 GiB).
constexpr int32_t kPlaceholderSizes = 0x7FFF0000;

int32_t growingFrameBytes(const SoundSource* source) {
    int frame = source->format[20] | (source->format[21] << 8);
    return frame > 0 ? frame : 1;
}

// Sample bytes in the file now, whole frames.
long long growingWritten(const SoundSource* source) {
    struct stat st;
    if (fstat(fileno(source->file), &st) != 0 || st.st_size <= source->dataOffset)
        return 0;
    long long written = st.st_size - source->dataOffset;
    return written - written % growingFrameBytes(source);
}

}  // namespace

bool growingSizeKnown(int32_t dataSize) {
    return dataSize > 0 && dataSize < kPlaceholderSizes;
}

void growingSourceExpect(SoundSource* source, int32_t dataSize) {
    source->dataSize = dataSize;
}

int32_t growingSourceFollow(SoundSource* source) {
    long long written = growingWritten(source);
    if (written > source->dataSize)
        written = source->dataSize;
    if (written < 0)
        written = 0;
    source->convertedBytes = static_cast<int32_t>(written);
    return source->convertedBytes;
}

bool growingSourceComplete(SoundSource* source) {
    long long written = growingWritten(source);
    unsigned char size[4] = {0, 0, 0, 0};
    long long final = -1;
    if (pread(fileno(source->file), size, 4, source->dataOffset - 4) == 4)
        final = static_cast<int32_t>(size[0] | (size[1] << 8) | (size[2] << 16) |
                                     (static_cast<uint32_t>(size[3]) << 24));
    // A converter that ended before it wrote its final header leaves what it converted.
    if (!growingSizeKnown(static_cast<int32_t>(final)) || final > written)
        final = written;
    final -= final % growingFrameBytes(source);
    if (final <= 0)
        return false;
    int32_t remaining = source->bytesRemaining;
    if (remaining != kNeverStarted && remaining > 0) {
        long long place = static_cast<long long>(source->dataSize) - remaining;
        long long left = final - place;
        source->bytesRemaining = left > 0 ? static_cast<int32_t>(left) : 0;
        if (source->aheadBytes > source->bytesRemaining)
            source->aheadBytes = source->bytesRemaining;
    }
    source->dataSize = static_cast<int32_t>(final);
    source->convertedBytes = -1;
    return true;
}
