#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang, in build-fuzz/) and runs each for a bounded time, FUZZ_SECONDS
# each (default 60). Fails on any crash, sanitizer report, leak, time-out or broken invariant; a failing input
# is kept as build-fuzz/artifacts/TARGET-crash-* and can be replayed with build-fuzz/TARGET FILE.
# The command target runs in private mount and IPC namespaces with its own /tmp: it needs unshare to be
# permitted and is skipped, loudly, where it is not. Its inputs must therefore not lie under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-60}
BUILD=build-fuzz
JOBS=$(nproc)

echo "== fuzz build (clang, libFuzzer, address, undefined)"
CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
    local work="$BUILD/corpus/$target" log="$BUILD/$target.log"
    mkdir -p "$work"
    echo "== fuzz $target for ${SECONDS_EACH}s"
    set +e
    # -close_fd_mask=1 silences the server's messages on stdout; reports go to stderr.
    "$BUILD/$target" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -error_exitcode=77 \
        -timeout_exitcode=78 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$target-" \
        "$@" "$work" "$BUILD/seeds/$target" >"$log" 2>&1
    local status=$?
    set -e
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ $status -ne 0 ] || grep -qE "runtime error|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log"; then
        echo "fuzz: $target FAILED (status $status); log $log, inputs in $BUILD/artifacts/"
        tail -n 60 "$log"
        failed=1
        summary+=("$target: FAILED")
    else
        summary+=("$target: ${runs:-?} executions in ${SECONDS_EACH}s, corpus $(find "$work" -type f | wc -l) files, no failure")
    fi
}

run_target wav_header_fuzz
if unshare --mount --ipc --map-root-user true 2>/dev/null || unshare --mount --ipc true 2>/dev/null; then
    run_target command_fuzz -dict=fuzz/command.dict
else
    echo "fuzz: command_fuzz SKIPPED: private mount and IPC namespaces are not permitted here"
    summary+=("command_fuzz: SKIPPED (no private namespaces)")
fi

echo "== fuzz summary"
printf '  %s\n' "${summary[@]}"
exit $failed
