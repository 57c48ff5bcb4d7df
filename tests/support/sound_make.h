// Making the sound files the tests play: every one is made by the real converter.
#pragma once
#include <string>
#include <vector>

// "sox -n FORMAT... PATH EFFECTS..."; false, with the converter's words in output when given, on failure.
bool soxMake(const std::string& path, const std::vector<std::string>& format,
             const std::vector<std::string>& effects, std::string* output = nullptr);
// The format arguments of a 16-bit file at rate with the given channels.
std::vector<std::string> soxFormat(int rate, int channels);
