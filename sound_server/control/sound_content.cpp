// Telling a sound file's format by its first bytes. Only regular files are opened, so a FIFO named in a
// "REGS" neither blocks the server nor loses a writer or bytes that the converter would read, and no device
// is opened at all.
#include "control/sound_content.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An Ogg page header (27 bytes), a segment table of at most 255 bytes and "OpusHead" fit.
constexpr size_t kContentHeadSize = 512;
// Zero padding after an ID3v2 tag that is skipped before the first frame.
constexpr size_t kContentPaddingLimit = 4096;
// Chunks walked before "data" in a RIFF/WAVE file.
constexpr int kContentChunkLimit = 64;

struct ContentFile {
    int fd;
    off_t size;
};

size_t contentRead(const ContentFile* file, off_t offset, unsigned char* buffer, size_t size) {
    size_t n = 0;
    while (n < size) {
        ssize_t got = pread(file->fd, buffer + n, size - n, offset + static_cast<off_t>(n));
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    return n;
}

uint32_t contentLe32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The length of the MPEG audio frame whose header is at p, 0 for a free-format frame, -1 when p is no
// frame header. *shape gets the bits that stay the same from frame to frame (version, layer, rate).
long contentMpegFrame(const unsigned char* p, unsigned* shape) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0)
        return -1;
    unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
    unsigned layer = (p[1] >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
    unsigned bitrateIndex = p[2] >> 4;
    unsigned rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrateIndex == 15 || rateIndex == 3)
        return -1;
    *shape = (version << 4) | (layer << 2) | rateIndex;
    if (bitrateIndex == 0)
        return 0;
    static const int kBitrates[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2 and 2.5, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2 and 2.5, II and III
    };
    static const int kRates[3] = {44100, 48000, 32000};
    bool first = version == 3;
    int table = first ? 3 - static_cast<int>(layer) : (layer == 3 ? 3 : 4);
    long bitrate = kBitrates[table][bitrateIndex] * 1000L;
    long rate = kRates[rateIndex] >> (first ? 0 : (version == 2 ? 1 : 2));
    long padding = (p[2] >> 1) & 1;
    if (layer == 3)
        return (12 * bitrate / rate + padding) * 4;
    if (layer == 1 && !first)
        return 72 * bitrate / rate + padding;
    return 144 * bitrate / rate + padding;
}

// True when a frame header starts at offset and the next frame, if the file goes on, starts where the first
// one ends and has the same shape.
bool contentMpegAt(const ContentFile* file, off_t offset) {
    unsigned char header[4];
    unsigned shape = 0;
    if (contentRead(file, offset, header, 4) < 4)
        return false;
    long length = contentMpegFrame(header, &shape);
    if (length < 0)
        return false;
    off_t next = offset + length;
    if (length == 0 || next >= file->size)
        return true;
    unsigned nextShape = 0;
    return contentRead(file, next, header, 4) == 4 && contentMpegFrame(header, &nextShape) >= 0 &&
           nextShape == shape;
}

// An ID3v2 tag: "ID3", a version, flags and a size of four 7-bit bytes; the frames follow it, after any
// zero padding.
bool contentMpegAfterTag(const ContentFile* file, const unsigned char* head, size_t n) {
    if (n < 10 || memcmp(head, "ID3", 3) != 0 || head[3] == 0xFF || head[4] == 0xFF)
        return false;
    off_t size = 0;
    for (int i = 6; i < 10; i++) {
        if (head[i] & 0x80)
            return false;
        size = (size << 7) | head[i];
    }
    off_t end = 10 + size + ((head[5] & 0x10) ? 10 : 0);
    unsigned char padding[kContentPaddingLimit];
    size_t got = contentRead(file, end, padding, sizeof padding);
    size_t skipped = 0;
    while (skipped < got && padding[skipped] == 0)
        skipped++;
    return contentMpegAt(file, end + static_cast<off_t>(skipped));
}

// RIFF/WAVE whose "data" chunk says 0 bytes while the file goes on after its header.
bool contentWavUnsized(const ContentFile* file, const unsigned char* head, size_t n) {
    if (n < 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    off_t offset = 12;
    for (int i = 0; i < kContentChunkLimit; i++) {
        unsigned char chunk[8];
        if (contentRead(file, offset, chunk, 8) < 8)
            return false;
        uint32_t size = contentLe32(chunk + 4);
        if (memcmp(chunk, "data", 4) == 0)
            return size == 0 && offset + 8 < file->size;
        offset += 8 + static_cast<off_t>(size) + (size & 1);
    }
    return false;
}

// "MThd" with a header of at least 6 bytes and the first "MTrk" right behind it: the renderer writes a
// short silence, and says nothing, for a file it does not take for MIDI.
bool contentMidi(const unsigned char* head, size_t n) {
    if (n < 12 || memcmp(head, "MThd", 4) != 0)
        return false;
    uint32_t length = (static_cast<uint32_t>(head[4]) << 24) | (head[5] << 16) | (head[6] << 8) | head[7];
    return length >= 6 && length <= n - 12 && memcmp(head + 8 + length, "MTrk", 4) == 0;
}

SoundContent contentOfHead(const ContentFile* file, const unsigned char* head, size_t n) {
    if (contentMidi(head, n))
        return kContentMidi;
    if (n >= 27 && memcmp(head, "OggS", 4) == 0) {
        size_t packet = 27 + head[26];
        if (packet + 8 <= n && memcmp(head + packet, "OpusHead", 8) == 0)
            return kContentOpus;
        return kContentOther;
    }
    if (contentWavUnsized(file, head, n))
        return kContentWavUnsized;
    if (contentMpegAfterTag(file, head, n) || contentMpegAt(file, 0))
        return kContentMpeg;
    return kContentOther;
}

}  // namespace

SoundContent soundContentOf(const char* name) {
    // A descriptor of the path alone opens nothing: a FIFO's writer and a device never see it. Only what it
    // shows to be a regular file is then opened for reading, through the descriptor itself, so the file read
    // is the one looked at even if the path is changed in between.
    int at = open(name, O_PATH | O_CLOEXEC);
    if (at < 0)
        return kContentOther;
    struct stat info;
    SoundContent content = kContentOther;
    if (fstat(at, &info) == 0 && S_ISREG(info.st_mode)) {
        char reopen[32];
        snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", at);
        int fd = open(reopen, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat opened;
        if (fd >= 0 && fstat(fd, &opened) == 0 && opened.st_dev == info.st_dev &&
            opened.st_ino == info.st_ino) {
            ContentFile file = {fd, opened.st_size};
            unsigned char head[kContentHeadSize];
            size_t n = contentRead(&file, 0, head, sizeof head);
            content = contentOfHead(&file, head, n);
        }
        if (fd >= 0)
            close(fd);
    }
    close(at);
    return content;
}

const char* soundContentName(SoundContent content) {
    switch (content) {
        case kContentMidi:
            return "MIDI";
        case kContentOpus:
            return "Opus";
        case kContentMpeg:
            return "MPEG audio";
        case kContentWavUnsized:
            return "WAV without sizes";
        case kContentOther:
            break;
    }
    return "other";
}
