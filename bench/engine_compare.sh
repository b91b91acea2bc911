#!/usr/bin/env bash
# Compares Fenro's transcribe with whisper.cpp's own command-line tool on the
# same full-size model (large-v3-turbo dimensions, random weights), the same
# audio (5 s and 20 s), the same processors and thread count, interleaved
# (each round alternates which side runs first) so that both see the same
# load. Target: a fresh call of Fenro's costs at most 1.05x the tool's full
# run (model loading excluded on both sides).
#
#   bench/engine_compare.sh [build folder] [q5_0|f16 ...]
#
# Per round and audio it prints Fenro's fresh call (other audio than the
# call before, so that it encodes, as the tool does), the call again on the
# same audio (which reuses the kept encoding; a row of its own, not the
# comparison), the tool's time, the ratios, the share of the machine's
# processor time the hypervisor stole while each side ran (Fenro's / the
# tool's) and the load average (/proc/loadavg); then the median ratio per
# audio. The benchmark program checks that its fresh calls never repeat the
# audio of the call before and fails otherwise; so does this script then.
#
# Environment: FENRO_BENCH_CPUS the processors both sides run on (a taskset
# list, default all; both use as many threads, at most 8), FENRO_BENCH_ROUNDS
# (default 2), FENRO_BENCH_CLI a whisper-cli already built from this engine,
# FENRO_BENCH_DIR where models and audio go (default
# /tmp/fenro-bench: ~0.6 GB for q5_0, ~1.6 GB for f16), FENRO_ENGINE_DIR the
# engine (default build/engine).
#
# Needs the engine built (scripts/build-engine.sh) and the build folder built
# (ninja fenro_engine_bench fenro-make-model).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
types=("${@:-q5_0}")
work=${FENRO_BENCH_DIR:-/tmp/fenro-bench}
eng=${FENRO_ENGINE_DIR:-$top/build/engine}
rounds=${FENRO_BENCH_ROUNDS:-2}
cpus=${FENRO_BENCH_CPUS:-0-$(($(nproc) - 1))}
mkdir -p "$work"

threads=$(taskset -c "$cpus" nproc); [ "$threads" -gt 8 ] && threads=8

# whisper.cpp's own tool, built against the installed engine (or
# FENRO_BENCH_CLI, one built elsewhere from the same engine).
cli=${FENRO_BENCH_CLI:-$("$top/bench/whisper_cli.sh" "$eng")}

for secs in 5 20; do
  wav="$work/audio-$secs.wav"
  [ -f "$wav" ] || sox -n -r 16000 -c 1 -b 16 "$wav" synth "$secs" pinknoise vol 0.3
done

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# The machine's processor time so far: "total steal" (the first eight
# fields of /proc/stat's cpu line; steal is the hypervisor's share, on a
# shared virtual machine the largest source of noise).
cpu_times() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9; exit}' /proc/stat; }
# Percent of the machine's processor time stolen between two cpu_times.
steal_percent() { echo "$1 $2 $3 $4" | awk '{d = $3 - $1; printf "%.1f", (d > 0 ? 100 * ($4 - $2) / d : 0)}'; }

# whisper-cli's total time without its model loading, in ms.
cli_ms() {
  local out total load
  out=$(taskset -c "$cpus" "$cli" -m "$1" -f "$2" -t "$threads" -l en -bs 1 -tpi 0 2>&1 >/dev/null || true)
  total=$(echo "$out" | sed -n 's/.*total time = *\([0-9.]*\) ms.*/\1/p')
  load=$(echo "$out" | sed -n 's/.*load time = *\([0-9.]*\) ms.*/\1/p')
  [ -n "$total" ] && [ -n "$load" ] || { echo "whisper-cli did not run: $out" >&2; exit 1; }
  echo "$total - $load" | bc
}

# Fenro's fresh and again rows for one WAV: "fresh_ms again_ms".
fenro_ms() {
  local csv
  csv=$(FENRO_BENCH_MODEL="$1" FENRO_BENCH_WAVS="$2" \
        taskset -c "$cpus" "$build/fenro-whisper/teststage/bin/fenro_engine_bench" \
        --benchmark_format=csv 2>/dev/null) || { echo "fenro_engine_bench failed:" >&2; echo "$csv" >&2; exit 1; }
  local name; name=$(basename "$2")
  echo "$(echo "$csv" | grep "^\"transcribe/$name/" | cut -d, -f3) $(echo "$csv" | grep "^\"transcribe_again/$name/" | cut -d, -f3)"
}

# One side's run on $model and $wav, with the steal while it ran.
run_fenro() {
  local from; from=$(cpu_times)
  read -r fresh again <<< "$(fenro_ms "$model" "$wav")"
  steal_fenro=$(steal_percent $from $(cpu_times))
}
run_tool() {
  local from; from=$(cpu_times)
  tool=$(cli_ms "$model" "$wav")
  steal_tool=$(steal_percent $from $(cpu_times))
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

for type in "${types[@]}"; do
  model="$work/ggml-large-v3-turbo-random-$type.bin"
  [ -f "$model" ] || "$build/fenro-whisper/fenro-make-model" speech "$model" large-v3-turbo "$type"
  echo "== $type, processors $cpus, $threads threads, $rounds rounds, load at start $(loadavg)"
  declare -A ratios=()
  for ((round = 1; round <= rounds; round++)); do
    for secs in 5 20; do
      wav="$work/audio-$secs.wav"
      if ((round % 2)); then run_fenro; run_tool; else run_tool; run_fenro; fi
      ratio=$(echo "scale=3; $fresh / $tool" | bc)
      ratio_again=$(echo "scale=3; $again / $tool" | bc)
      ratios[$secs]+="$ratio "
      printf 'round %d audio %2d s: fenro %.0f ms (again %.0f ms), whisper-cli %.0f ms, ratio %s (again %s), steal %s%% / %s%%, load %s\n' \
        "$round" "$secs" "$fresh" "$again" "$tool" "$ratio" "$ratio_again" "$steal_fenro" "$steal_tool" "$(loadavg)"
    done
  done
  for secs in 5 20; do
    echo "audio $secs s: median ratio $(tr ' ' '\n' <<< "${ratios[$secs]}" | grep . | median) (target <= 1.05)"
  done
  unset ratios
done
