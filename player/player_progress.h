// sound_play's progress line: elapsed of total seconds and a bar, rewritten in place on a terminal.
#pragma once
#include <cstdio>

struct PlayProgress {
    FILE* out;         // null: quiet
    double lastShown;  // seconds at the latest redraw
    int shown;         // 1 once something was drawn
};

// Shows progress on stderr when it is a terminal and quiet is 0.
void progress_begin(PlayProgress* progress, int quiet);
// Formats the line for elapsed of total seconds (total <= 0: no end known) into line.
void progress_format(char* line, size_t size, double elapsed, double total);
// Redraws at most ten times a second.
void progress_update(PlayProgress* progress, double elapsed, double total);
// Leaves the terminal on a fresh line.
void progress_end(PlayProgress* progress);
// Wipes the line, so that a message can take its place; the next update draws it again.
void progress_clear(PlayProgress* progress);
