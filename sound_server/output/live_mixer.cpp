// The live mixer: each slot's gains, their glides and fades, and the walk over the slots for one block.
#include "output/live_mixer.h"

#include <cstdio>
#include <cstring>

#include "output/live_fast.h"
#include "sources/sound_source.h"
#include "sources/source_table.h"

namespace {

// A glide to 0 over more frames than one block: the gains it started from, its length and the frames
// already played. frames 0: none.
struct LiveRamp {
    int32_t from[2];
    int64_t frames;
    int64_t done;
};

struct LiveSlot {
    int playing;    // on, or fading off
    int fadingOff;  // the ramp ends by switching the slot off
    int abandoned;  // the ramp (or, after it, silence) of a slot not refreshed
    int32_t level[2];
    int32_t now[2];    // the gains at the end of the last block
    int64_t spanLeft;  // frames of the glide to level still to play; 0: reached within the next block
    LiveRamp ramp;
    const SoundSource* warned;  // the source last reported as not 16-bit
};

LiveSlot liveSlots[kSlotCount];
int liveRate = kLiveDefaultRate;
// The block's sums before the one clamp to 16 bits.
int32_t liveSums[2 * kLiveMaxFrames];

bool liveSlotValid(int slot) {
    return slot >= 0 && slot < kSlotCount;
}

void liveRampStart(LiveSlot* s, int milliseconds) {
    s->ramp.from[0] = s->now[0];
    s->ramp.from[1] = s->now[1];
    int64_t frames = static_cast<int64_t>(liveRate) * milliseconds / 1000;
    s->ramp.frames = frames > 0 ? frames : 1;
    s->ramp.done = 0;
}

// The gains the slot reaches at the end of a block of frames frames; advances its ramp.
void liveBlockTarget(LiveSlot* s, int frames, int32_t to[2]) {
    if (s->ramp.frames > 0) {
        int64_t done = s->ramp.done + frames;
        if (done > s->ramp.frames)
            done = s->ramp.frames;
        for (int c = 0; c < 2; c++) {
            int64_t from = s->ramp.from[c];
            to[c] = static_cast<int32_t>(from - from * done / s->ramp.frames);
        }
        s->ramp.done = done;
        return;
    }
    int64_t left = s->spanLeft;
    int64_t part = left < frames ? left : frames;
    for (int c = 0; c < 2; c++) {
        int64_t target = s->abandoned ? 0 : s->level[c];
        int64_t from = s->now[c];
        to[c] = static_cast<int32_t>(part < left ? from + (target - from) * part / left : target);
    }
    s->spanLeft = left - part;
}

// The span of a new level's glide at the rate set (kLiveSpanFrames at 48000 Hz), at least a frame.
int64_t liveSpanFrames() {
    int64_t frames = (static_cast<int64_t>(kLiveSpanFrames) * liveRate + 24000) / 48000;
    return frames > 0 ? frames : 1;
}

// The next frames x 4 bytes of the slot's sample data into the block's sums from sample 0 on, read as
// streamSource reads them: a source never played or at the end of a looping pass is rewound, one that
// does not loop stops at its end.
void liveStream(int slot, SoundSource* source, int frames, const LiveGlide& glide) {
    int len = 4 * frames;
    int pos = 0;
    for (;;) {
        int rem = source->bytesRemaining;
        if (rem == kNeverStarted) {
            rewindSource(source);
            rem = source->bytesRemaining;
        }
        if (rem <= 0) {
            if (looping[slot] != 1)
                return;
            rewindSource(source);
            rem = source->bytesRemaining;
            if (rem <= 0)
                return;
        }
        int chunk = rem < len ? rem : len;
        source->bytesRemaining = rem - chunk;
        // A short or failed read mixes whatever the buffer holds.
        sourceReadChunk(source, chunk, rem);
        liveAddGlideFast(liveSums + pos, source->buffer + source->chunkAt, chunk / 2, pos, glide);
        if (chunk >= len)
            return;
        len -= chunk;
        pos += chunk / 2;
    }
}

void liveMixSlot(int slot, int frames) {
    LiveSlot* s = &liveSlots[slot];
    int32_t to[2];
    liveBlockTarget(s, frames, to);
    SoundSource* source = sources[slot];
    bool audible = s->now[0] != 0 || s->now[1] != 0 || to[0] != 0 || to[1] != 0;
    if (audible && registered[slot] == 1 && source != nullptr) {
        if (sourceBitsPerSample(source) == 16) {
            liveStream(slot, source, frames, liveGlidePlan(s->now, to, frames));
        } else if (s->warned != source) {
            // Once per source: a line per block would flood the output two hundred times a second.
            printf("live mixer: slot %d is not 16-bit and stays silent\n", slot);
            s->warned = source;
        }
    }
    s->now[0] = to[0];
    s->now[1] = to[1];
    if (s->ramp.frames > 0 && s->ramp.done >= s->ramp.frames) {
        s->ramp.frames = 0;
        if (s->fadingOff) {
            s->playing = 0;
            s->fadingOff = 0;
        }
    }
}

void liveMixPiece(int16_t* out, int frames) {
    memset(liveSums, 0, sizeof(int32_t) * 2 * static_cast<size_t>(frames));
    for (int slot = 0; slot < kSlotCount; slot++)
        if (liveSlots[slot].playing)
            liveMixSlot(slot, frames);
    liveClipMix(out, liveSums, 2 * frames);
}

}  // namespace

void liveMixerReset() {
    memset(liveSlots, 0, sizeof liveSlots);
    for (auto& s : liveSlots)
        liveGainsFromLevel(0.0, 0.5, s.level);
}

void liveMixerSetRate(int rate) {
    if (rate >= 1)
        liveRate = rate;
}

void liveMixerSetLevel(int slot, double amplitude, double balance) {
    if (!liveSlotValid(slot))
        return;
    LiveSlot* s = &liveSlots[slot];
    int32_t level[2];
    liveGainsFromLevel(amplitude, balance, level);
    // A refresh of the same level leaves a glide under way as it is; a new one starts the span again from
    // where the gains are.
    bool changed = level[0] != s->level[0] || level[1] != s->level[1];
    s->level[0] = level[0];
    s->level[1] = level[1];
    if (s->abandoned && !s->fadingOff) {
        s->abandoned = 0;
        s->ramp.frames = 0;
        changed = true;
    }
    if (changed)
        s->spanLeft = liveSpanFrames();
}

void liveMixerSwitch(int slot, int on) {
    if (!liveSlotValid(slot))
        return;
    LiveSlot* s = &liveSlots[slot];
    if (on == 1) {
        rewindSource(sources[slot]);
        s->playing = 1;
        s->fadingOff = 0;
        s->abandoned = 0;
        s->ramp.frames = 0;
        s->spanLeft = 0;
        s->now[0] = s->now[1] = 0;
        return;
    }
    if (!s->playing || s->fadingOff)
        return;
    s->fadingOff = 1;
    s->abandoned = 0;
    liveRampStart(s, kLiveOffMilliseconds);
}

void liveMixerAbandon(int slot) {
    if (!liveSlotValid(slot))
        return;
    LiveSlot* s = &liveSlots[slot];
    if (!s->playing || s->fadingOff || s->abandoned)
        return;
    s->abandoned = 1;
    liveRampStart(s, kLiveAbandonMilliseconds);
}

void liveMixBlock(int16_t* out, int frames) {
    while (frames > 0) {
        int piece = frames < kLiveMaxFrames ? frames : kLiveMaxFrames;
        liveMixPiece(out, piece);
        out += 2 * piece;
        frames -= piece;
    }
}

int liveMixerPlaying(int slot) {
    return liveSlotValid(slot) ? liveSlots[slot].playing : 0;
}

void liveMixerGains(int slot, int32_t gains[2]) {
    gains[0] = gains[1] = 0;
    if (!liveSlotValid(slot))
        return;
    gains[0] = liveSlots[slot].now[0];
    gains[1] = liveSlots[slot].now[1];
}
