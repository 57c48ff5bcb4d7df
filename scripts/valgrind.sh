#!/usr/bin/env bash
# Runs the tests in a build whose tests start the server under valgrind's memcheck (-DSERVER_VALGRIND=ON, in
# build-valgrind/), then checks every memcheck log: no invalid read or write, no use of an uninitialised
# value, no other memcheck error, in any server run, including runs a test ended by a signal and the
# converter children between fork and exec.
# Left out, by their CTest labels: tests that inspect the program file itself (program_file: the wrapper stands
# in its place) and tests that hold the server to real-time bounds that memcheck's slower start or pace cannot
# meet (real_time).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-valgrind
JOBS=$(nproc)
LEFT_OUT='^(program_file|real_time)$'
# Real-time tests that must also run alone carry the serial label instead, so they are left out by name.
LEFT_OUT_SERIAL='^(Outputs/(DesktopLoading|DesktopLive|DesktopLiveScene)|LiveLoad)\.'

echo "== valgrind build (tests start the server under memcheck)"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSERVER_VALGRIND=ON -DBUILD_BENCHMARKS=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS"
rm -rf "$BUILD/valgrind-logs" "$BUILD/valgrind-names"
# Open to every user, like /tmp: the second-user test's server runs under another uid.
mkdir -m 1777 "$BUILD/valgrind-logs" "$BUILD/valgrind-names"
status=0
ctest --test-dir "$BUILD" -j"$JOBS" --output-on-failure -LE "$LEFT_OUT" -E "$LEFT_OUT_SERIAL" || status=$?

logs=("$BUILD"/valgrind-logs/server.*.log)
if [ ! -e "${logs[0]}" ]; then
    echo "valgrind: no memcheck log was written: the server never ran under valgrind"
    exit 1
fi
bad=0 finished=0 children=0 ended=0
for log in "${logs[@]}"; do
    if grep -qE "ERROR SUMMARY: [1-9]|Invalid (read|write|free)|uninitialised|Conditional jump|Syscall param|Mismatched free|overlap|Jump to the invalid|Process terminating with default action of signal (4|7|11)" "$log"; then
        echo "valgrind: errors in $log"
        sed -n '1,80p' "$log"
        bad=$((bad + 1))
    fi
    parent=$(sed -n 's/^==[0-9]*== Parent PID: //p' "$log")
    if grep -q "ERROR SUMMARY" "$log"; then
        finished=$((finished + 1))
    elif [ -e "${log%.*.log}.$parent.log" ]; then
        children=$((children + 1))
    else
        ended=$((ended + 1))
    fi
done
echo "== valgrind: ${#logs[@]} memcheck logs: $finished server runs to their end, $ended ended by a signal," \
    "$children converter children up to their exec; $bad with errors"
[ $bad -eq 0 ] && [ $status -eq 0 ]
