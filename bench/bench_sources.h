// Sound sources for the mixer benchmarks: looping WAV files of different lengths, opened through the
// server's own reader into slots 0..count-1, and the loudness each slot plays at.
#pragma once
#include <cstdint>
#include <string>

struct BenchSources {
    std::string dir;  // the WAV files, removed by benchSourcesClose
    int count = 0;
};

// Writes count files, opens them with openSoundFile and fills the source table (registered, switched on,
// looping); dspFd goes to /dev/null. False, with a message on stderr, when anything fails.
bool benchSourcesOpen(BenchSources* bench, int count);
void benchSourcesClose(BenchSources* bench);

// The amplitude and balance slot i plays at (client values x 100), and the one volume (0..128) of the
// peer mix that comes closest to the average gain of its two channels, 2 / max(100 - amplitude, 1).
int32_t benchAmplitude(int slot);
int32_t benchBalance(int slot);
int benchPeerVolume(int slot);
// Puts every slot's amplitude and balance back: the mixer lowers the amplitude after each block, as
// the client's "AMPL" commands would raise it again.
void benchSourcesRefresh(const BenchSources* bench);
