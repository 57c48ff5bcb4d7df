// What the end-to-end server tests share: sounds made with the real converter, the slots' fixed paths, and
// the converter replaced by one that records its argument vectors.
#pragma once
#include <string>
#include <vector>

#include "launched_server.h"
#include "test_support.h"

// Makes a sound file of the given length with the converter: a sine at frequency, its format from the name.
void makeSound(const std::string& path, const char* seconds, const char* frequency = "440",
               const char* rate = "44100", const char* channels = "1");

// "/tmp/soundSLOT.wav".
std::string slotFile(int slot);

// The converter replaced, inside a private mount namespace, by a stand-in that records its argument vector
// and then runs a copy of the real converter.
struct RecordedConverter {
    TempDir dir;
    std::string log = dir.file("arguments.log");
    std::string real = dir.file("real-converter");
    StandinConverter converter;
    // Empty when the converter can be replaced here.
    std::string skipReason;

    RecordedConverter();
    std::string bind() const;
    // Each run as its list of arguments (argument 0 excluded).
    std::vector<std::vector<std::string>> runs() const;
};
