#!/usr/bin/env bash
# Compares Fenro's transcribe with whisper.cpp's own command-line tool on the
# same full-size model (large-v3-turbo dimensions, random weights), the same
# audio (5 s and 20 s) and the same thread count. Target: Fenro's call costs
# at most 1.05x the tool's full run (model loading excluded on both sides).
#
#   bench/engine_compare.sh [build folder] [q5_0|f16 ...]
#
# Needs the engine built (scripts/build-engine.sh) and the build folder built
# (ninja fenro_engine_bench fenro-make-model). Writes to $FENRO_BENCH_DIR
# (default /tmp/fenro-bench): ~0.6 GB for q5_0, ~1.6 GB for f16.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
types=("${@:-q5_0}")
work=${FENRO_BENCH_DIR:-/tmp/fenro-bench}
eng=${FENRO_ENGINE_DIR:-$top/build/engine}
mkdir -p "$work"

threads=$(nproc); [ "$threads" -gt 8 ] && threads=8

# whisper.cpp's own tool, built in the engine's own build folder.
cli=$("$top/bench/whisper_cli.sh" "$eng")

for secs in 5 20; do
  wav="$work/audio-$secs.wav"
  [ -f "$wav" ] || sox -n -r 16000 -c 1 -b 16 "$wav" synth "$secs" pinknoise vol 0.3
done

for type in "${types[@]}"; do
  model="$work/ggml-large-v3-turbo-random-$type.bin"
  [ -f "$model" ] || "$build/fenro-whisper/fenro-make-model" speech "$model" large-v3-turbo "$type"
  echo "== $type, $threads threads"
  FENRO_BENCH_MODEL="$model" FENRO_BENCH_WAVS="$work/audio-5.wav $work/audio-20.wav" \
    taskset -c "0-$((threads - 1))" "$build/fenro-whisper/teststage/bin/fenro_engine_bench" \
    --benchmark_format=csv 2>/dev/null | grep '^"transcribe' | tee "$work/fenro-$type.csv"
  for secs in 5 20; do
    best=""
    for run in 1 2; do
      out=$(taskset -c "0-$((threads - 1))" "$cli" -m "$model" -f "$work/audio-$secs.wav" -t "$threads" \
              -l en -bs 1 -tpi 0 2>&1 >/dev/null || true)
      total=$(echo "$out" | sed -n 's/.*total time = *\([0-9.]*\) ms.*/\1/p')
      load=$(echo "$out" | sed -n 's/.*load time = *\([0-9.]*\) ms.*/\1/p')
      ms=$(echo "$total - $load" | bc)
      if [ -z "$best" ] || [ "$(echo "$ms < $best" | bc)" = 1 ]; then best=$ms; fi
    done
    fenro=$(grep "audio-$secs.wav" "$work/fenro-$type.csv" | cut -d, -f3)
    ratio=$(echo "scale=3; $fenro / $best" | bc)
    echo "audio $secs s: fenro ${fenro} ms, whisper-cli ${best} ms, ratio ${ratio}"
  done
done
