// Test-side Standard MIDI File writer: notes on General MIDI programs as a one-track file, so tests describe
// their music instead of shipping binary files.
#pragma once
#include <string>
#include <vector>

struct MidiNote {
    int channel;     // 0..15; 9 is the percussion channel
    int program;     // General MIDI program 0..127, set on the channel before its first note
    int key;         // 69 is A4, 440 Hz
    double start;    // seconds
    double seconds;  // how long the key is held
    int velocity = 100;
};

// A format 0 file at 120 beats per minute, 480 ticks a beat, with the notes and an end of track.
std::string midiFile(const std::vector<MidiNote>& notes);

// The frequency of a key in equal temperament (A4 = 440 Hz).
double midiKeyHz(int key);
