// Measuring one frequency in a captured signal (Goertzel), for the tests that check what the server played.
#pragma once
#include <cstddef>
#include <vector>

// Goertzel power of frequency hz over samples [from, to) of x at the given rate.
double tonePower(const std::vector<double>& x, size_t from, size_t to, double hz, double rate);
// The same as the amplitude of a sine of that frequency (a full-scale sine of peak P gives about P).
double toneLevel(const std::vector<double>& x, size_t from, size_t to, double hz, int rate);
