// Measuring one frequency in a captured signal (Goertzel), for the tests that check what the server played.
#pragma once
#include <cstddef>
#include <vector>

// Goertzel power of frequency hz over samples [from, to) of x at the given rate.
double tonePower(const std::vector<double>& x, size_t from, size_t to, double hz, double rate);
// The same as the amplitude of a sine of that frequency (a full-scale sine of peak P gives about P).
double toneLevel(const std::vector<double>& x, size_t from, size_t to, double hz, int rate);
// The level held over [from, to): the median of toneLevel over windows of the given length. A path that
// drops a few milliseconds now and then (a sound daemon missing a cycle) shifts the tone's phase, which
// lowers toneLevel over the whole stretch but only the windows that hold a hole here; a tone lower
// throughout, or missing for more than half the stretch, still measures low.
double heldToneLevel(const std::vector<double>& x, size_t from, size_t to, double hz, int rate,
                     size_t window);
