#!/usr/bin/env bash
# Measures the MIDI renderers the server could convert with, as README's table of the choice reports them:
# for each renderer and level, how many of the 128 General MIDI programs sound at all (three notes each, made
# here), and over a set of real pieces the loudest peak, how many clip, and the time per piece.
# Usage: bash scripts/measure_midi.sh [FOLDER OF .mid PIECES]   (default: Debian's openttd-openmsx pieces)
# Renderers that are not installed (timidity) are left out; run by hand, never by the tests.
set -euo pipefail

FONT=/usr/share/sounds/sf2/TimGM6mb.sf2
PIECES=${1:-/usr/share/games/openttd/baseset/openmsx}
RATE=22050
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A one-track file: tempo 120, the program on channel 0, then C4, E4 and G4 for a beat each.
make_program() {
    local program
    program=$(printf '\\x%02x' "$1")
    printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk\x00\x00\x00\x29' >"$2"
    printf '\x00\xff\x51\x03\x07\xa1\x20\x00\xc0'"$program" >>"$2"
    printf '\x00\x90\x3c\x64\x83\x60\x80\x3c\x00\x00\x90\x40\x64\x83\x60\x80\x40\x00' >>"$2"
    printf '\x00\x90\x43\x64\x83\x60\x80\x43\x00\x00\xff\x2f\x00' >>"$2"
}

peak() {
    sox "$1" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}'
}

# render NAME MIDI OUT: one renderer's conversion at RATE.
render() {
    case "$1" in
        fluidsynth-0.2) fluidsynth -niq -g 0.2 -F "$3" -r $RATE "$FONT" "$2" >/dev/null 2>&1 ;;
        fluidsynth-0.3) fluidsynth -niq -g 0.3 -F "$3" -r $RATE "$FONT" "$2" >/dev/null 2>&1 ;;
        fluidsynth-0.4) fluidsynth -niq -g 0.4 -F "$3" -r $RATE "$FONT" "$2" >/dev/null 2>&1 ;;
        timidity) timidity -c /etc/timidity/timgm6mb.cfg -Ow -s $RATE -o "$3" "$2" >/dev/null 2>&1 ;;
    esac
}

renderers=()
[ -x /usr/bin/fluidsynth ] && renderers+=(fluidsynth-0.2 fluidsynth-0.3 fluidsynth-0.4)
[ -x /usr/bin/timidity ] && [ -r /etc/timidity/timgm6mb.cfg ] && renderers+=(timidity)
[ -r "$FONT" ] || { echo "measure_midi: no sound font $FONT (package timgm6mb-soundfont)"; exit 1; }
[ ${#renderers[@]} -gt 0 ] || { echo "measure_midi: no renderer installed"; exit 1; }

for p in $(seq 0 127); do make_program "$p" "$work/program$p.mid"; done
pieces=("$PIECES"/*.mid)
[ -e "${pieces[0]}" ] || pieces=()

printf '| renderer | programs heard | loudest piece (dBFS) | pieces that clip | seconds per piece |\n'
printf '|---|---|---|---|---|\n'
for r in "${renderers[@]}"; do
    heard=0
    for p in $(seq 0 127); do
        render "$r" "$work/program$p.mid" "$work/out.wav"
        awk -v v="$(peak "$work/out.wav")" 'BEGIN {exit !(v >= 0.001)}' && heard=$((heard + 1))
    done
    loudest=0 clipped=0 fastest="" slowest=""
    for piece in "${pieces[@]}"; do
        start=$(date +%s.%N)
        render "$r" "$piece" "$work/out.wav"
        took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
        v=$(peak "$work/out.wav")
        loudest=$(awk -v a="$loudest" -v b="$v" 'BEGIN {print (b > a ? b : a)}')
        awk -v v="$v" 'BEGIN {exit !(v >= 0.9999)}' && clipped=$((clipped + 1))
        fastest=$(awk -v a="${fastest:-$took}" -v b="$took" 'BEGIN {print (b < a ? b : a)}')
        slowest=$(awk -v a="${slowest:-$took}" -v b="$took" 'BEGIN {print (b > a ? b : a)}')
    done
    level=$(awk -v v="$loudest" 'BEGIN {if (v > 0) printf "%.1f", 20 * log(v) / log(10); else print "-"}')
    printf '| %s | %d of 128 | %s | %d of %d | %s to %s |\n' "$r" "$heard" "$level" "$clipped" "${#pieces[@]}" \
        "${fastest:--}" "${slowest:--}"
done
