#!/usr/bin/env bash
# Runs `qlume validate --strictness S` over every LV2 plug-in lilv finds
# (LV2_PATH, else lilv's default path) and sums up: how many it ran on to
# the end (exit 0: every check passed, 5: some check failed), which it
# refused to load and why (exit 4, the message's first line), and any other
# ending (a crash or hang of the tool itself would show here).
#   tools/benchmarks/lv2-validate-all.sh [QLUME] [STRICTNESS] [JOBS]
# Needs lv2ls (Debian's lilv-utils). Writes one log per plug-in into
# ${OUT:-lv2-validate} and the summary to standard output.
set -uo pipefail
qlume=${1:-build/x86_64/tools/qlume/qlume}
strictness=${2:-3}
jobs=${3:-4}
out=${OUT:-lv2-validate}
command -v lv2ls >/dev/null || { echo "lv2-validate-all: lv2ls not found (apt-get install lilv-utils)" >&2; exit 3; }
[ -x "$qlume" ] || { echo "lv2-validate-all: no qlume at $qlume" >&2; exit 3; }
mkdir -p "$out"
export qlume strictness out
one() {
  local uri=$1 log
  log="$out/$(printf '%s' "$uri" | tr -c 'A-Za-z0-9._-' '_').log"
  timeout 900 "$qlume" validate -p "lv2:$uri" --strictness "$strictness" >"$log" 2>&1
  echo "$? $uri"
}
export -f one
lv2ls | xargs -P "$jobs" -I{} bash -c 'one "$@"' _ {} | sort -k2 >"$out/results.txt"
total=$(wc -l <"$out/results.txt")
ran=$(awk '$1 == 0 || $1 == 5' "$out/results.txt" | wc -l)
passed=$(awk '$1 == 0' "$out/results.txt" | wc -l)
echo "$total LV2 plug-ins, strictness $strictness: ran on $ran ($passed passed every check, $((ran - passed)) failed some)"
echo "refused (exit 4):"
awk '$1 == 4 {print $2}' "$out/results.txt" | while read -r uri; do
  log="$out/$(printf '%s' "$uri" | tr -c 'A-Za-z0-9._-' '_').log"
  echo "  $uri: $(grep -m1 '^qlume:' "$log" | cut -c8-) $(sed -n '2,3p' "$log" | grep '^  ' | tr -s ' ' | tr '\n' ' ')"
done
echo "other endings:"
awk '$1 != 0 && $1 != 4 && $1 != 5 {print "  exit " $1 ": " $2}' "$out/results.txt"
echo "checks failed most often:"
cat "$out"/*.log | awk '$1 == "FAIL" {print $2}' | sort | uniq -c | sort -rn | head -8
