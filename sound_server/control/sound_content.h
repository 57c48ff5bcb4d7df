// What a file to be registered holds, told by its first bytes: the formats that the converter cannot read by
// itself, or reads wrongly, from the name alone.
#pragma once

enum SoundContent {
    kContentOther,       // left to the converter as before: it finds the format itself
    kContentMidi,        // a Standard MIDI File ("MThd")
    kContentOpus,        // Ogg with an "OpusHead" first packet
    kContentMpeg,        // MPEG audio frames, at the start or after an ID3v2 tag
    kContentWavUnsized,  // RIFF/WAVE whose data size is 0 while sample bytes follow it
};

// Reads a few bytes of the file at name. What is no regular file (a FIFO, a device, a directory), or cannot
// be read, counts as kContentOther and is never opened for reading: its path is looked at through O_PATH
// alone, and the regular file found there is opened through /proc/self/fd (without /proc: kContentOther).
SoundContent soundContentOf(const char* name);

// The format's name in the server's messages ("MIDI", "Opus", ...).
const char* soundContentName(SoundContent content);
