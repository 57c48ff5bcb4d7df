// How the server takes a pitch: the text "REGS" carries, the band it plays unchanged, and the rate it
// converts at.
#pragma once

// The pitch as the server reads it back from the "%f" text of a "REGS" command.
float pitch_as_sent(float pitch);
// True when the server plays the file at this pitch; false when it would play it at 1.0 instead (below
// 0.01, and from 0.98 to 1.01 unless exactly 1).
bool pitch_honoured(float pitch);
// Seconds that a converted file of the given duration plays: the server converts it at 22050 / pitch
// (22050 within its band) and plays it at 22050 Hz.
double pitch_play_seconds(double fileSeconds, float pitch);
