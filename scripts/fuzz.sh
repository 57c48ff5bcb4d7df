#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang, in build-fuzz/) and runs each for a bounded time, FUZZ_SECONDS
# each (default 60), on FUZZ_WORKERS processors at once (default: all of them, at most 8), the workers sharing
# one corpus. Fails on any crash, sanitizer report, leak, time-out or broken invariant; a failing input is kept
# as build-fuzz/artifacts/TARGET-crash-* and can be replayed with build-fuzz/TARGET FILE.
# The command target runs in private mount and IPC namespaces with its own /tmp: it needs unshare to be
# permitted and is skipped, loudly, where it is not. Where the clone lies under /tmp its top folder there is bound
# into the private /tmp at the same path.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-60}
BUILD=build-fuzz
JOBS=$(nproc)
WORKERS=${FUZZ_WORKERS:-$((JOBS < 8 ? JOBS : 8))}

echo "== fuzz build (clang, libFuzzer, address, undefined)"
CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS"

rm -rf "$BUILD/seeds" "$BUILD/artifacts"
mkdir -p "$BUILD/seeds/wav_header_fuzz" "$BUILD/seeds/command_fuzz" "$BUILD/artifacts"
"$BUILD/make_wav_seeds" "$BUILD/seeds/wav_header_fuzz"
cp fuzz/corpus/command/* "$BUILD/seeds/command_fuzz/"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
summary=()
run_target() {
    local target=$1
    shift
    local top
    top=$(pwd)
    local work="$top/$BUILD/corpus/$target" log="$top/$BUILD/$target.log" logs="$top/$BUILD/logs/$target"
    rm -rf "$logs"
    mkdir -p "$work" "$logs"
    echo "== fuzz $target for ${SECONDS_EACH}s on $WORKERS processors"
    set +e
    # One worker per processor, each a process of its own for the whole time, all adding to and reloading one
    # corpus; each writes its own log (fuzz-N.log) in the directory it starts in. -close_fd_mask=1 silences the
    # server's messages on stdout; reports go to stderr.
    (cd "$logs" && "$top/$BUILD/$target" -jobs="$WORKERS" -workers="$WORKERS" -max_total_time="$SECONDS_EACH" \
        -timeout=10 -rss_limit_mb=2048 -error_exitcode=77 -timeout_exitcode=78 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$top/$BUILD/artifacts/$target-" \
        "$@" "$work" "$top/$BUILD/seeds/$target") >"$log" 2>&1
    local status=$?
    set -e
    local runs=0 worker_runs ended=0 workers_log
    for workers_log in "$logs"/fuzz-*.log; do
        [ -e "$workers_log" ] || continue
        worker_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$workers_log" | tail -1)
        [ -n "$worker_runs" ] && ended=$((ended + 1))
        runs=$((runs + ${worker_runs:-0}))
    done
    if [ $status -ne 0 ] || [ "$ended" -ne "$WORKERS" ] ||
        grep -qE "runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log" "$logs"/fuzz-*.log; then
        echo "fuzz: $target FAILED (status $status, $ended of $WORKERS workers reported their figures); logs $log and" \
            "$logs/, inputs in $BUILD/artifacts/"
        tail -n 60 "$logs"/fuzz-*.log
        failed=1
        summary+=("$target: FAILED")
    else
        summary+=("$target: $runs executions in ${SECONDS_EACH}s on $WORKERS processors, corpus $(find "$work" -type f | wc -l) files, no failure")
    fi
}

run_target wav_header_fuzz
if unshare --mount --ipc --map-root-user true 2>/dev/null || unshare --mount --ipc true 2>/dev/null; then
    run_target command_fuzz -dict="$(pwd)/fuzz/command.dict"
else
    echo "fuzz: command_fuzz SKIPPED: private mount and IPC namespaces are not permitted here"
    summary+=("command_fuzz: SKIPPED (no private namespaces)")
fi

echo "== fuzz summary"
printf '  %s\n' "${summary[@]}"
exit $failed
