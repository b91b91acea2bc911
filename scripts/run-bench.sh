#!/usr/bin/env bash
# Runs every benchmark program that the build made (bench/*.cmake name them
# fenro_bench_*).
set -euo pipefail
build=${1:-build}
found=0
for b in "$build"/bench/fenro_bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ "$found" = 1 ] || echo "no benchmark programs built"
