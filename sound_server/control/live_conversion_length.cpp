// Telling the length of MIDI and Opus files, whose converters learn it only by converting to the end. The
// MIDI renderer plays the music to its last event and then lets the last notes ring out; the length told is
// the music's. Opus streams count their samples at 48 kHz, less the decoder's pre-skip.
#include "control/live_conversion_length.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A MIDI file is read whole; real ones are well below this.
constexpr long kMidiReadLimit = 8L << 20;
// The last Ogg page of a stream lies within its final 64 KiB (a page holds at most 65307 bytes).
constexpr long kOggTailSize = 65536 + 512;
constexpr long kOggHeadSize = 512;
constexpr double kMidiDefaultTempo = 500000.0;  // microseconds a quarter note, until a tempo event says
constexpr double kOpusRate = 48000.0;

long lengthRead(int fd, off_t at, unsigned char* to, long size) {
    long n = 0;
    while (n < size) {
        ssize_t got = pread(fd, to + n, static_cast<size_t>(size - n), at + n);
        if (got <= 0)
            break;
        n += got;
    }
    return n;
}

uint32_t lengthBe32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// A variable-length quantity at data[*at], at most four bytes; false past end.
bool midiQuantity(const unsigned char* data, long end, long* at, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (*at >= end)
            return false;
        unsigned char b = data[(*at)++];
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

struct MidiTempo {
    uint64_t tick;
    uint32_t perQuarter;
    long order;  // the tempos of one tick act in the order found
};

// Room for every tempo event the bytes of a file could hold: each takes at least seven bytes.
struct MidiTempos {
    MidiTempo* list;
    long count;
};

int midiTempoOrder(const void* a, const void* b) {
    const MidiTempo* x = static_cast<const MidiTempo*>(a);
    const MidiTempo* y = static_cast<const MidiTempo*>(b);
    if (x->tick != y->tick)
        return x->tick < y->tick ? -1 : 1;
    return x->order < y->order ? -1 : (x->order > y->order ? 1 : 0);
}

// Walks one track's events from at to end: the tick of its last event, its tempo events added to tempos.
// False for a track that cannot be read.
bool midiTrack(const unsigned char* data, long at, long end, uint64_t* last, MidiTempos* tempos) {
    uint64_t tick = 0;
    int running = 0;
    while (at < end) {
        uint32_t delta;
        if (!midiQuantity(data, end, &at, &delta) || at >= end)
            return false;
        tick += delta;
        int status = data[at];
        if (status & 0x80) {
            at++;
        } else if (running != 0) {
            status = running;
        } else {
            return false;
        }
        if (status == 0xFF) {
            if (at >= end)
                return false;
            int type = data[at++];
            uint32_t length;
            if (!midiQuantity(data, end, &at, &length) || length > static_cast<uint32_t>(end - at))
                return false;
            if (type == 0x51 && length == 3) {
                MidiTempo* t = &tempos->list[tempos->count];
                t->tick = tick;
                t->perQuarter = (static_cast<uint32_t>(data[at]) << 16) | (data[at + 1] << 8) | data[at + 2];
                t->order = tempos->count++;
            }
            at += length;
            *last = tick;
            if (type == 0x2F)
                return true;
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            uint32_t length;
            if (!midiQuantity(data, end, &at, &length) || length > static_cast<uint32_t>(end - at))
                return false;
            at += length;
            running = 0;
            *last = tick;
            continue;
        }
        if (status > 0xF0)
            return false;
        running = status;
        int bytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        if (end - at < bytes)
            return false;
        at += bytes;
        *last = tick;
    }
    return true;
}

// The seconds to the end tick by the header's division: ticks a quarter note under the tempo events, or
// SMPTE frames.
double midiSeconds(MidiTempos* tempos, uint64_t end, int division) {
    if (division & 0x8000) {
        // Frames a second (29 stands for 29.97) and ticks a frame.
        int frames = -static_cast<int8_t>(division >> 8);
        int ticks = division & 0xFF;
        if (frames <= 0 || ticks == 0)
            return -1;
        double rate = frames == 29 ? 29.97 : frames;
        return static_cast<double>(end) / (rate * ticks);
    }
    // Tempo events of every track act on all of them, in the order of their ticks.
    qsort(tempos->list, static_cast<size_t>(tempos->count), sizeof(MidiTempo), midiTempoOrder);
    double seconds = 0, perQuarter = kMidiDefaultTempo;
    uint64_t tick = 0;
    for (long i = 0; i < tempos->count; i++) {
        const MidiTempo* t = &tempos->list[i];
        if (t->tick >= end)
            break;
        seconds += static_cast<double>(t->tick - tick) * perQuarter / (1e6 * division);
        tick = t->tick;
        perQuarter = t->perQuarter;
    }
    seconds += static_cast<double>(end - tick) * perQuarter / (1e6 * division);
    return seconds;
}

// The tracks from at on: false for a file that cannot be read; *end the last tick of any track.
bool midiTracks(const unsigned char* data, long size, long at, int tracks, uint64_t* end,
                MidiTempos* tempos) {
    int found = 0;
    while (found < tracks && size - at >= 8) {
        uint32_t length = lengthBe32(data + at + 4);
        long body = at + 8;
        if (length > static_cast<uint32_t>(size - body))
            return false;
        // Chunks of other kinds are passed over.
        if (lengthBe32(data + at) == 0x4D54726Bu) {  // "MTrk"
            uint64_t last = 0;
            if (!midiTrack(data, body, body + static_cast<long>(length), &last, tempos))
                return false;
            if (last > *end)
                *end = last;
            found++;
        }
        at = body + static_cast<long>(length);
    }
    return found > 0;
}

}  // namespace

double liveLengthOfMidi(const unsigned char* data, long size) {
    if (size < 14 || lengthBe32(data) != 0x4D546864u)  // "MThd"
        return -1;
    uint32_t headerLength = lengthBe32(data + 4);
    if (headerLength < 6 || headerLength > static_cast<uint32_t>(size - 8))
        return -1;
    int tracks = (data[10] << 8) | data[11];
    int division = (data[12] << 8) | data[13];
    if (division == 0)
        return -1;
    MidiTempos tempos = {
        static_cast<MidiTempo*>(malloc(sizeof(MidiTempo) * static_cast<size_t>(size / 7 + 1))), 0};
    if (tempos.list == nullptr)
        return -1;
    uint64_t end = 0;
    double seconds = -1;
    if (midiTracks(data, size, 8 + static_cast<long>(headerLength), tracks, &end, &tempos))
        seconds = midiSeconds(&tempos, end, division);
    free(tempos.list);
    return seconds;
}

double liveLengthOfOpus(const unsigned char* head, long headSize, const unsigned char* tail, long tailSize) {
    // The first page: "OggS", the stream's serial number at 14, its segment table at 27, then "OpusHead".
    if (headSize < 28 || lengthBe32(head) != 0x4F676753u)
        return -1;
    long packet = 27 + head[26];
    if (headSize < packet + 19 || lengthBe32(head + packet) != 0x4F707573u ||  // "Opus"
        lengthBe32(head + packet + 4) != 0x48656164u)                          // "Head"
        return -1;
    uint32_t serial = head[14] | (head[15] << 8) | (head[16] << 16) | (static_cast<uint32_t>(head[17]) << 24);
    int preSkip = head[packet + 10] | (head[packet + 11] << 8);
    // The last page of that stream with a granule position: its samples at 48 kHz from the stream's start.
    for (long at = tailSize - 27; at >= 0; at--) {
        if (tail[at] != 'O' || lengthBe32(tail + at) != 0x4F676753u || tail[at + 4] != 0)
            continue;
        uint32_t pageSerial = tail[at + 14] | (tail[at + 15] << 8) | (tail[at + 16] << 16) |
                              (static_cast<uint32_t>(tail[at + 17]) << 24);
        int64_t granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = (granule << 8) | tail[at + 6 + i];
        if (pageSerial != serial || granule == -1)
            continue;
        double samples = static_cast<double>(granule - preSkip);
        return samples > 0 ? samples / kOpusRate : -1;
    }
    return -1;
}

double liveLengthOf(SoundContent content, const char* name) {
    if (content != kContentMidi && content != kContentOpus)
        return -1;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    double seconds = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (content == kContentMidi && st.st_size <= kMidiReadLimit) {
            unsigned char* data = static_cast<unsigned char*>(malloc(static_cast<size_t>(st.st_size)));
            if (data != nullptr) {
                long got = lengthRead(fd, 0, data, static_cast<long>(st.st_size));
                seconds = liveLengthOfMidi(data, got);
                free(data);
            }
        } else if (content == kContentOpus) {
            unsigned char head[kOggHeadSize];
            unsigned char* tail = static_cast<unsigned char*>(malloc(kOggTailSize));
            if (tail != nullptr) {
                long headGot = lengthRead(fd, 0, head, kOggHeadSize);
                off_t from = st.st_size > kOggTailSize ? st.st_size - kOggTailSize : 0;
                long tailGot = lengthRead(fd, from, tail, kOggTailSize);
                seconds = liveLengthOfOpus(head, headGot, tail, tailGot);
                free(tail);
            }
        }
    }
    close(fd);
    return seconds;
}
