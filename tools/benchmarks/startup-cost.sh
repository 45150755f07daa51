#!/usr/bin/env bash
# What the qlume tool loads and how long it takes to start, command by command,
# for one or more builds of the tool side by side (e.g. another checkout's and
# this one): the shared objects its program links (ldd), those a command opens
# in all its processes (LD_DEBUG=files, batch workers included), the
# instructions its processes execute (callgrind, when valgrind is installed:
# the figure to compare on a busy machine; batch workers end without
# callgrind's summary, so for batch only the parent counts) and its mean wall time
# over RUNS runs (perf stat when installed, otherwise a timed loop).
# Not a test: timings are only as quiet as the machine.
#   tools/benchmarks/startup-cost.sh [--runs N] TOOL [TOOL...]   (default: build/x86_64/tools/qlume/qlume, 50 runs)
set -euo pipefail
runs=50
if [ "${1:-}" = "--runs" ]; then
  runs=$2
  shift 2
fi
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=(build/x86_64/tools/qlume/qlume)
for tool in "${tools[@]}"; do
  [ -x "$tool" ] || { echo "startup-cost: $tool is not a program (build the tool first)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/qlume-startup-cost-XXXXXX)
trap 'rm -rf "$work"' EXIT
for k in 0 1 2; do
  echo "{\"note\": \"60:100:0.2\", \"length\": 0.5, \"output\": \"$work/job$k.wav\"}"
done >"$work/jobs.jsonl"

# name|arguments (word-split; $work is the scratch folder)
commands=(
  "--version|--version"
  "info|info"
  "render WAV|render --note 60:100:0.2 --length 0.5 -o $work/a.wav"
  "render FLAC|render --note 60:100:0.2 --length 0.5 -o $work/a.flac"
  "render WAV + picture|render --note 60:100:0.2 --length 0.5 -o $work/b.wav --picture $work/b.png"
  "batch 3 jobs, npy|batch $work/jobs.jsonl --jobs 1 --manifest $work/m.jsonl --pack npy --no-loudness"
)

# Millions of instructions of a command's processes together (callgrind), or "-".
instructions() {
  command -v valgrind >/dev/null || { echo "-"; return; }
  # A log per process: batch workers keep their standard error to themselves.
  valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$work/cg.%p" --log-file="$work/vg.%p" \
    "$@" >/dev/null 2>&1 || true
  cat "$work"/vg.* | awk '/Collected :/ {sum += $NF} END {printf "%.1f", sum / 1e6}'
  rm -f "$work"/cg.* "$work"/vg.*
}

mean_ms() {  # tool, arguments...: mean wall time of one run in milliseconds
  if command -v perf >/dev/null; then
    LC_ALL=C perf stat -r "$runs" "$@" 2>&1 >/dev/null | awk '/seconds time elapsed/ {printf "%.2f", $1 * 1000}'
  else
    local start end
    start=$(date +%s%N)
    for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$runs" 'BEGIN {printf "%.2f", ns / n / 1e6}'
  fi
}

printf '%-28s' "program"
for tool in "${tools[@]}"; do printf ' | %-40s' "$tool"; done
echo
printf '%-28s' "ldd: shared objects"
for tool in "${tools[@]}"; do printf ' | %-40s' "$(ldd "$tool" | wc -l)"; done
echo
for entry in "${commands[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  printf '%-28s' "$name"
  for tool in "${tools[@]}"; do
    rm -f "$work"/ld.* "$work"/m.jsonl "$work"/m.npy
    LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$tool" "${args[@]}" >/dev/null 2>&1 ||
      { echo; echo "startup-cost: $tool ${args[*]} failed" >&2; exit 1; }
    # Objects opened, counted once however many processes opened them.
    objects=$(cat "$work"/ld.* | sed -n 's/.*file=\([^ ]*\) \[.*/\1/p' | xargs -n1 basename | sort -u | wc -l)
    rm -f "$work"/m.jsonl "$work"/m.npy
    insns=$(instructions "$tool" "${args[@]}")
    rm -f "$work"/m.jsonl "$work"/m.npy
    ms=$(mean_ms "$tool" "${args[@]}")
    printf ' | %-40s' "$objects objects, $insns M insns, $ms ms"
  done
  echo
done
