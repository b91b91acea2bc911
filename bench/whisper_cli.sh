#!/usr/bin/env bash
# Prints the path of whisper.cpp's own command-line tool, building it first
# when needed: its sources from the engine's patched source folder, compiled
# against the installed engine (the same libraries and processor backends
# the program stages), into a folder of this worktree's build. The engine's
# own build folder is left alone: configuring it again from another path
# (build/engine is a link in each worktree) rebuilds all of ggml.
#   bench/whisper_cli.sh [engine folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
eng=${1:-${FENRO_ENGINE_DIR:-$top/build/engine}}
out=${FENRO_CLI_DIR:-$top/build/whisper-cli}
cli="$out/whisper-cli"
if [ ! -x "$cli" ]; then
  src="$eng/src/examples"
  mkdir -p "$out"
  g++ -std=c++17 -O2 -DNDEBUG -I"$src" -I"$eng/install/include" \
    "$src/cli/cli.cpp" "$src/common.cpp" "$src/common-ggml.cpp" "$src/common-whisper.cpp" \
    "$src/grammar-parser.cpp" -L"$eng/install/lib" -lwhisper -lggml -lggml-base \
    -Wl,-rpath,"$eng/install/lib" -pthread -o "$cli.part"
  # ggml looks for its processor backends beside the executable.
  for f in "$eng"/install/bin/libggml-cpu-*.so; do ln -sf "$f" "$out/"; done
  mv "$cli.part" "$cli"
fi
echo "$cli"
