// A source whose converter is still writing its file: opened once the header is there, read never past the
// bytes written (sourceReadChunk sees to that), and made whole from the final header once the converter ends.
#pragma once
#include <cstdint>

#include "sources/sound_source.h"

// False for the data sizes a converter writes while it does not know the length: 0, and placeholders at the
// top of the signed range (sox writes 0x7FFFF000, others 0x7FFFFFFF or all ones).
bool growingSizeKnown(int32_t dataSize);

// Opens the file at path that a converter is writing: a record as openSoundFile makes it (bytesRemaining
// -20000), with nothing converted yet, once the header is complete; nullptr, printing nothing, while it is
// not. Its dataSize is the header's, which may be unknown (growingSourceExpect then gives it one).
SoundSource* growingSourceOpen(const char* path);

// The length in bytes that the sound is to have, for a header that does not tell it.
void growingSourceExpect(SoundSource* source, int32_t dataSize);

// Takes in what the converter has written by now: whole frames, never more than dataSize. Returns the
// sample bytes converted.
int32_t growingSourceFollow(SoundSource* source);

// The converter has ended: dataSize becomes the final header's, never more than the file holds, and the
// record a complete one; a pass in progress keeps its place, a finished one stays finished. False, leaving
// the record as it was, when the file holds no sample data.
bool growingSourceComplete(SoundSource* source);
