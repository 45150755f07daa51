#!/usr/bin/env bash
# Runs every fuzz target for a long time, in parallel, from a copy of its seed
# corpus, and writes a summary of executions and coverage per target.
#   tests/fuzz/run-long.sh [SECONDS] [BUILD_DIR] [TARGET...]
# (default 3600 s, build/fuzz, every target; results in BUILD_DIR/fuzz-long)
# Build first: cmake --preset fuzz && cmake --build --preset fuzz --target \
#   fuzz_chunk fuzz_dispatcher fuzz_midi fuzz_midifile fuzz_lv2 fuzz_lv2state
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-3600}
build=${2:-build/fuzz}
out=$build/fuzz-long
mkdir -p "$out"
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(chunk dispatcher midi midifile lv2 lv2state)
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus-$t" "$out/artifacts-$t"
  cp -n tests/fuzz/corpus/$t/* "$out/corpus-$t/" 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$out/artifacts-$t/" \
    "$out/corpus-$t" >"$out/$t.log" 2>&1 &
done
wait || true
for t in "${targets[@]}"; do
  last=$(grep -E '^#[0-9]+' "$out/$t.log" | tail -1)
  runs=$(grep -E '^stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}')
  echo "$t: ${runs:-?} executions; last status: $last; crashes: $(ls "$out/artifacts-$t" | wc -l)"
done | tee "$out/summary.txt"
