#!/usr/bin/env bash
# The long runs of the live way under load: 60 s (or $1 s) of a tone on the device stand-in and through each
# desktop emulation, and of the scene of a world loading, with busy loops on every processor and conversions
# going on, once on all the processors and once pinned to two of them. Prints each run's measure (longest quiet run, lowest 20 ms window)
# and fails when a run has a gap over 20 ms or a dip below half. Uses the build in build/ (or $BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SECONDS_EACH=${1:-60}
TESTS="$BUILD/tests/output"
for program in live_load_test desktop_live_test desktop_live_scene_test; do
    if [ ! -x "$TESTS/$program" ]; then
        echo "live_load_runs: $TESTS/$program is not built (cmake --build $BUILD)"
        exit 1
    fi
done

status=0
# Runs one program's load cases; $1: how it is pinned ("" or "taskset -c 0,1").
run() {
    local pin=$1 program=$2 filter=$3 log
    log=$(mktemp)
    echo "== $program ${pin:-on every processor}, $SECONDS_EACH s each"
    LIVE_LOAD_SECONDS=$SECONDS_EACH $pin "$TESTS/$program" --gtest_filter="$filter" >"$log" 2>&1 || status=1
    grep -E '^\[ +(OK|FAILED) +\]|processors|Failure|gap|dipped|stood empty' "$log" || true
    rm -f "$log"
}
for pin in "" "taskset -c 0,1"; do
    run "$pin" live_load_test '*'
    run "$pin" desktop_live_test '*NoGapWithEveryProcessorBusy*'
    run "$pin" desktop_live_scene_test '*'
done
exit $status
