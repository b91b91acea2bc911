#!/usr/bin/env bash
# Prints the path of whisper.cpp's own command-line tool, building it first
# when needed in the engine's own build folder (same patched source, flags
# and backends; only the tool is added).
#   bench/whisper_cli.sh [engine folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
eng=${1:-${FENRO_ENGINE_DIR:-$top/build/engine}}
cli="$eng/build/bin/whisper-cli"
if [ ! -x "$cli" ]; then
  cmake -S "$eng/src" -B "$eng/build" -DWHISPER_BUILD_EXAMPLES=ON >/dev/null
  cmake --build "$eng/build" --target whisper-cli -j "${FENRO_JOBS:-$(nproc)}" >/dev/null
  # Back as it was, so that installing the engine again does not look for
  # the other examples.
  cmake -S "$eng/src" -B "$eng/build" -DWHISPER_BUILD_EXAMPLES=OFF >/dev/null
fi
echo "$cli"
