// Loading in the live way: each "REGS" converts in the background, several side by side, and is answered as
// soon as its sound's duration is known and its start is converted; the rest is converted while it plays.
#pragma once

// Start-up state: no conversion, nothing waiting or kept. Converters side by side: the processors online.
void liveConversionReset();

// A "REGS" as the live loop read it (name as regsReadName took it, loop flag, pitch as converterRate left
// it, and the rate to convert at). Never waits: the conversion starts in the background, or waits for a
// processor, or for an earlier "REGS" of the same slot to be answered. A slot outside 0..127 is answered at
// once as the exact way answers it. The slot's old sound, if any, plays on until the answer.
void liveConversionStart(int slot, const char* name, int loopFlag, float pitch, int rate);

// True while a "REGS" of slot is not answered yet (converting or waiting): the loop then gives the slot's
// "AMPL" and "ACTV" to the two calls below instead of the mixer.
bool liveConversionBusy(int slot);
// Keeps the latest level and the latest switch of a busy slot, for the newest of its registrations.
void liveConversionKeepLevel(int slot, double amplitude, double balance);
void liveConversionKeepSwitch(int slot, int value);

// Each wake of the loop (every few milliseconds): reaps ended converters, starts the next steps and the
// waiting conversions, follows what every converter has written, installs the sources that can be answered
// into the source table (sources, registered, looping, maxSource), and sends their answers "REGS N
// duration". Never waits.
void liveConversionPoll();

// What a registration answered by the latest polls leaves for the loop to apply, in the order answered: the
// slot (its source in the table is the new one, or none when the registration failed), and the last "AMPL"
// and "ACTV" kept for it, if any. The loop calls this after each poll until it returns false.
struct LiveInstalled {
    int slot;
    bool hasLevel;
    double amplitude;
    double balance;
    bool hasSwitch;
    int value;
};
bool liveConversionTakeInstalled(LiveInstalled* installed);

// At "QUIT": ends every converter, reaps it and removes its files. Registrations not answered get no answer.
void liveConversionQuit();
