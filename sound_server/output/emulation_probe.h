// Whether a sound server answers where PulseAudio's OSS emulation will look for one, proved by its answer to
// the first request of its native protocol within a bound, not merely by a connection.
#pragma once
#include <cstddef>

// How long the whole look may take.
constexpr int kProbeBoundMs = 1000;

// True when a sound server answered at PULSE_SERVER (each of its addresses in turn, local sockets and TCP),
// else at $XDG_RUNTIME_DIR/pulse/native. Otherwise cause says why none did, or is empty when nothing was
// there to ask (no PULSE_SERVER, and no socket in the runtime folder).
bool probePulseAnswers(char* cause, size_t causeSize);
