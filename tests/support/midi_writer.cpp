// Writing Standard MIDI Files for the tests: program changes, note events in time order, one track.
#include "midi_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// 120 beats per minute at 480 ticks a beat.
constexpr double kTicksPerSecond = 960.0;

// Shifts the highest byte out first, the byte order MIDI files use: midiBe(480, 2) gives 01 E0.
// Bits above the requested byte count are dropped.
std::string midiBe(uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; i--)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Seven bits go in each byte, and every byte but the last has its top bit set. The string is built
// from the low end, so 480 (3 * 128 + 96) starts as 60 and becomes 83 60.
std::string midiVariable(uint32_t value) {
    std::string out(1, static_cast<char>(value & 0x7F));
    while (value >>= 7)
        out.insert(out.begin(), static_cast<char>((value & 0x7F) | 0x80));
    return out;
}

struct MidiEvent {
    uint32_t tick;
    int order;  // at the same tick: program changes, then note offs, then note ons
    std::string bytes;
};

}  // namespace

std::string midiFile(const std::vector<MidiNote>& notes) {
    std::vector<MidiEvent> events;
    // Tempo: 500000 microseconds a beat.
    events.push_back({0, 0, std::string("\xFF\x51\x03", 3) + midiBe(500000, 3)});
    std::vector<int> programmed;
    for (const MidiNote& n : notes) {
        char channel = static_cast<char>(n.channel & 0x0F);
        // The first note listed for a channel sets its program; a different program in a later
        // note there has no effect.
        if (std::find(programmed.begin(), programmed.end(), n.channel) == programmed.end()) {
            programmed.push_back(n.channel);
            events.push_back(
                {0, 0, std::string{static_cast<char>(0xC0 | channel), static_cast<char>(n.program)}});
        }
        uint32_t on = static_cast<uint32_t>(std::lround(n.start * kTicksPerSecond));
        uint32_t off = static_cast<uint32_t>(std::lround((n.start + n.seconds) * kTicksPerSecond));
        events.push_back({on, 2,
                          std::string{static_cast<char>(0x90 | channel), static_cast<char>(n.key),
                                      static_cast<char>(n.velocity)}});
        events.push_back(
            {off, 1, std::string{static_cast<char>(0x80 | channel), static_cast<char>(n.key), 0}});
    }
    // Offs sort before ons at the same tick, so a repeated key is released before it is struck
    // again.
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::string track;
    uint32_t now = 0;
    for (const MidiEvent& e : events) {
        // The file stores the distance from the previous event, so the events must already be
        // sorted or this unsigned difference would wrap.
        track += midiVariable(e.tick - now) + e.bytes;
        now = e.tick;
    }
    // The length is given because the string begins with a zero byte, the delta time of the
    // end-of-track event.
    track += std::string("\x00\xFF\x2F\x00", 4);
    return "MThd" + midiBe(6, 4) + midiBe(0, 2) + midiBe(1, 2) + midiBe(480, 2) + "MTrk" +
           midiBe(static_cast<uint32_t>(track.size()), 4) + track;
}

double midiKeyHz(int key) {
    return 440.0 * std::pow(2.0, (key - 69) / 12.0);
}
