#!/usr/bin/env bash
# Runs every test: the program's own tree first, then the threaded tests
# built with ThreadSanitizer, then the tests that open no window built with
# AddressSanitizer and UBSan.
#
# Many of the program's tests spend their time waiting (an X server, a bus, a
# sound server, a deadline), so while they run the two sanitizer trees are
# built beside them at the lowest priority: the tests keep the processors
# whenever they want them, and the builds take what the waits leave. On a
# two-processor CI machine that hides most of the sanitizer builds.
#
# Usage: scripts/run-tests.sh BUILD TSAN_BUILD ASAN_BUILD ENGINE_PREFIX JOBS [CMAKE_ARGS...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 tsan=$2 asan=$3 engine=$4 jobs=$5
shift 5

cmake -S "$top" -B "$tsan" -G Ninja -DFENRO_TSAN=ON -DFENRO_ENGINE_PREFIX="$engine" "$@" >/dev/null || exit 1
cmake -S "$top" -B "$asan" -G Ninja -DFENRO_ASAN=ON -DFENRO_ENGINE_PREFIX="$engine" "$@" >/dev/null || exit 1

mkdir -p "$build"
log="$build/sanitizer-builds.log"
# In a session of their own, so that whatever ends this script ends the
# builds and all their compilers too.
setsid nice -n 19 bash -c 'cmake --build "$1" -j "$3" && cmake --build "$2" -j "$3"' _ "$tsan" "$asan" "$jobs" \
  >"$log" 2>&1 &
builds=$!
trap 'kill -- -$builds 2>/dev/null' EXIT

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300
main_rc=$?

if ! wait "$builds"; then
  trap - EXIT
  echo "the sanitizer trees did not build:" >&2
  tail -60 "$log" >&2
  exit 1
fi
trap - EXIT
[ "$main_rc" = 0 ] || exit "$main_rc"

make -C "$top" --no-print-directory test-tsan BUILD="$build" TSAN_BUILD="$tsan" ASAN_BUILD="$asan" || exit 1
make -C "$top" --no-print-directory test-asan BUILD="$build" TSAN_BUILD="$tsan" ASAN_BUILD="$asan" || exit 1
