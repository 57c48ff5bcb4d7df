// The length of a sound whose converter writes no length into its header until it ends, told by the file
// itself: a Standard MIDI File's music by its tempo map, an Ogg Opus stream by its last granule position.
#pragma once

#include "control/sound_content.h"

// Seconds, or -1 when the content is of another kind or its length cannot be told (not a regular file, too
// large to read, malformed). Reads the file without blocking, as soundContentOf does.
double liveLengthOf(SoundContent content, const char* name);

// The same from bytes in memory: the whole of a MIDI file, or an Opus file's first page (head) and its last
// bytes (tail).
double liveLengthOfMidi(const unsigned char* data, long size);
double liveLengthOfOpus(const unsigned char* head, long headSize, const unsigned char* tail, long tailSize);
