// Draws sound_play's progress line on a terminal; nothing when its output goes elsewhere.
#include <cstring>
#include <unistd.h>

#include "player_progress.h"

// Keeps one status line on stderr, rewritten in place. progress_begin must come first: it leaves
// the stream null when quiet or not on a terminal, and the later calls then draw nothing.
// progress_end and progress_clear both reset shown, so the next progress_update draws without
// waiting out the interval.
enum { progressBarWidth = 30 };

void progress_begin(PlayProgress* progress, int quiet) {
    progress->out = !quiet && isatty(STDERR_FILENO) ? stderr : nullptr;
    progress->lastShown = -1.0;
    progress->shown = 0;
}

void progress_format(char* line, size_t size, double elapsed, double total) {
    if (total <= 0) {
        snprintf(line, size, "%6.1f s  (looping; Ctrl-C ends)", elapsed);
        return;
    }
    double fraction = elapsed / total;
    if (fraction < 0)
        fraction = 0;
    if (fraction > 1)
        fraction = 1;
    // Adding 0.5 rounds to the nearest cell: 1 of 4 s gives 0.25 * 30 + 0.5 = 8.0, so 8 cells are
    // filled.
    int filled = static_cast<int>(fraction * progressBarWidth + 0.5);
    char bar[progressBarWidth + 1];
    for (int i = 0; i < progressBarWidth; i++)
        bar[i] = i < filled ? '#' : '-';
    bar[progressBarWidth] = '\0';
    snprintf(line, size, "%6.1f / %.1f s [%s] %3d%%", elapsed, total, bar,
             static_cast<int>(fraction * 100 + 0.5));
}

void progress_update(PlayProgress* progress, double elapsed, double total) {
    if (!progress->out)
        return;
    // Once elapsed reaches a known total the interval no longer holds back a redraw, so the full
    // bar appears.
    if (progress->shown && elapsed - progress->lastShown < 0.1 && (total <= 0 || elapsed < total))
        return;
    char line[128];
    progress_format(line, sizeof line, elapsed, total);
    fprintf(progress->out, "\r%s\033[K", line);
    fflush(progress->out);
    progress->lastShown = elapsed;
    progress->shown = 1;
}

void progress_end(PlayProgress* progress) {
    if (progress->out && progress->shown)
        fputc('\n', progress->out);
    progress->shown = 0;
}

void progress_clear(PlayProgress* progress) {
    if (progress->out && progress->shown) {
        fputs("\r\033[K", progress->out);
        fflush(progress->out);
    }
    progress->shown = 0;
}
