#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests: a plain build, then an
# AddressSanitizer + UndefinedBehaviorSanitizer build of the same tests. Fails on any failure or report.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
JOBS=$(nproc)

echo "== plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
ctest --test-dir build -j"$JOBS" --output-on-failure

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-sanitize -j"$JOBS"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-sanitize -j"$JOBS" --output-on-failure

echo "== the server under valgrind (memcheck)"
bash scripts/valgrind.sh

echo "== fuzzing (libFuzzer, bounded time per target)"
bash scripts/fuzz.sh
