#!/usr/bin/env bash
# Whole dictations in the real program, key release -> text in the focused
# window, against whisper.cpp's command-line tool on the same WAV, model and
# thread count, interleaved in one run. The program is the staged
# build/stage/bin/fenro with its overlay window drawn, under a private Xvfb
# and session bus, as a fresh user who finished the setup on the processor;
# the key goes in through XTEST and each WAV through FENRO_TEST_AUDIO (see
# fenro_dictation_compare's own description). Dictations: espeak-ng speech of
# about 3, 10, 25 and 60 s, spoken without pauses and with pauses between
# sentences; the model: a generated one of the full size of large-v3-turbo
# (random weights; its decoder ends its text at once, so the figure is the
# road's and the encoder's). Prints the ratio per dictation with the
# program's processor use, the hypervisor's steal and the machine's load
# beside each side's run. Targets: ratio <= 1.05 up to 25 s, <= 0.6 at 60 s.
#
#   bench/dictation_compare.sh [build folder] [lengths ...]
#
# For example, on four of a shared machine's processors, three rounds:
#   FENRO_BENCH_CPUS=4-7 FENRO_BENCH_ROUNDS=3 FENRO_BENCH_STYLES=flowing \
#     bench/dictation_compare.sh build 3 10 25
#
# lengths default to "3 10 25 60". Needs the engine built
# (scripts/build-engine.sh), the build folder built (ninja
# fenro_dictation_compare fenro-make-model; the first builds the staged
# program), Xvfb, dbus-daemon, espeak-ng and sox.
# Writes to $FENRO_BENCH_DIR (default /tmp/fenro-bench): ~0.6 GB.
# FENRO_BENCH_TYPE picks the weights (q5_0, the compact model the program
# uses on processors, by default; the program takes no other on
# processors), FENRO_BENCH_ROUNDS the rounds (default 2; the first side
# alternates by round, so give an even number for the means),
# FENRO_BENCH_STYLES the dictations' kinds ("flowing pauses" by default),
# FENRO_BENCH_CPUS the processors both sides run on (taskset list, default
# all; the program's engine then uses as many threads, at most 8, and the
# tool as many as the program logs), FENRO_BENCH_BUSY a processor kept busy
# by a spinning loop during the whole run (the work of another program
# beside the dictation; default none), FENRO_BENCH_CLI a whisper-cli already
# built from this engine (default: built once by bench/whisper_cli.sh
# against the installed engine, in build/whisper-cli; "none" times the
# program alone, without the tool's side and the ratios), FENRO_BENCH_PROGRAM
# another staged program than the build folder's (an older build's, to
# compare), FENRO_BENCH_DCONF=fifo a named pipe as the user's dconf database,
# on which every gsettings run hangs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
lengths=("${@:-3 10 25 60}")
read -r -a lengths <<< "${lengths[*]}"
work=${FENRO_BENCH_DIR:-/tmp/fenro-bench}
type=${FENRO_BENCH_TYPE:-q5_0}
mkdir -p "$work"

# FENRO_BENCH_CLI: a whisper-cli already built from this engine.
cli=${FENRO_BENCH_CLI:-$("$top/bench/whisper_cli.sh")}
model="$work/ggml-large-v3-turbo-random-$type.bin"
[ -f "$model" ] || "$build/fenro-whisper/fenro-make-model" speech "$model" large-v3-turbo "$type"
# No voice detector by default: one with random weights hears speech in
# silence too, so every tail would run to its 2 s limit (a real detector ends
# it at the WAV's trailing silence, as the energy rules do without one).
# FENRO_BENCH_DETECTOR=generated places a generated one all the same.
detector=""
if [ "${FENRO_BENCH_DETECTOR:-}" = generated ]; then
  detector="$work/ggml-silero-random.bin"
  [ -f "$detector" ] || "$build/fenro-whisper/fenro-make-model" detector "$detector"
fi
read -r -a styles <<< "${FENRO_BENCH_STYLES:-flowing pauses}"

words=(the weather report for tomorrow says light rain in the morning and a dry
       afternoon with a cool wind from the north please send the slides to the
       team before the meeting and remind everyone that the office closes early)
# Text of n words from the list, as one run (no punctuation) or as sentences
# of six words with a pause after each.
text() {
  local n=$1 pauses=$2 out="" i
  for ((i = 0; i < n; i++)); do
    out+="${words[i % ${#words[@]}]}"
    if [ "$pauses" = 1 ] && (((i + 1) % 6 == 0)); then out+='. <break time="700ms"/> '; else out+=' '; fi
  done
  echo "<speak>$out</speak>"
}
list=""
for secs in "${lengths[@]}"; do
  for style in "${styles[@]}"; do
    case "$style" in flowing) pauses=0 ;; pauses) pauses=1 ;; *) echo "unknown style $style" >&2; exit 2 ;; esac
    name="${secs}s-$([ "$pauses" = 1 ] && echo pauses || echo flowing)"
    wav="$work/$name.wav"
    if [ ! -f "$wav" ]; then
      # About 3.4 words a second without pauses, 2.6 with them.
      n=$(echo "$secs * $([ "$pauses" = 1 ] && echo 2.6 || echo 3.4) / 1" | bc)
      [ "$n" -lt 4 ] && n=4
      espeak-ng -m -w "$work/raw.wav" "$(text "$n" "$pauses")"
      sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$wav"
      rm -f "$work/raw.wav"
    fi
    list+="$name=$wav "
  done
done

if [ -n "${FENRO_BENCH_BUSY:-}" ]; then
  taskset -c "$FENRO_BENCH_BUSY" sh -c 'while :; do :; done' &
  busy=$!
  trap 'kill "$busy"' EXIT
  echo "processor $FENRO_BENCH_BUSY kept busy by process $busy"
fi
echo "load before: $(cat /proc/loadavg)"
cpus=${FENRO_BENCH_CPUS:-0-$(($(nproc) - 1))}
FENRO_BENCH_PROGRAM="${FENRO_BENCH_PROGRAM:-$build/stage/bin/fenro}" FENRO_BENCH_MODEL="$model" FENRO_BENCH_DETECTOR="$detector" \
  FENRO_BENCH_CLI="$cli" FENRO_BENCH_WAVS="$list" \
  taskset -c "$cpus" "$build/bench/fenro_dictation_compare"
echo "load after: $(cat /proc/loadavg)"
