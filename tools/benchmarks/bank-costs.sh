#!/usr/bin/env bash
# Instructions per frame of every factory patch against the heavy scenario's,
# each playing the scenarios' eight held notes after the first half second
# (bank_cost): on x86_64 counted by callgrind inside the measured blocks, on
# the ARM builds by qemu-user's instruction counter as the difference of two
# runs (as count-insns.sh does). Prints a table and fails when a patch does
# more work than the heavy scenario.
#   tools/benchmarks/bank-costs.sh x86_64|aarch64|armv7 BUILD_DIR
set -eu
arch=${1:?usage: bank-costs.sh x86_64|aarch64|armv7 BUILD_DIR}
build=${2:?usage: bank-costs.sh x86_64|aarch64|armv7 BUILD_DIR}
runner=$build/tools/benchmarks/bank_cost
bank=$build/presets
counter=${QLUME_INSN_COUNTER:-$(dirname "$0")/../../../shared/tools/qemu-insn/count}
[ -x "$runner" ] || { echo "bank-costs.sh: no runner at $runner (build the bank_cost target)" >&2; exit 2; }
[ -f "$bank/index.json" ] || { echo "bank-costs.sh: no factory bank in $bank (build the qlume_bank target)" >&2; exit 2; }
warmup=200
measured=100
frames=$((measured * 128))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

per_frame() {  # patch file or H
  case $arch in
    x86_64)
      valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=*measuredBlocks*" \
        --callgrind-out-file="$scratch/out.%p" "$runner" "$1" $warmup $measured >/dev/null 2>&1
      local total
      total=$(sed -n 's/^totals: //p' "$scratch"/out.* | head -n 1)
      rm -f "$scratch"/out.*
      echo $((total / frames)) ;;
    aarch64|armv7)
      [ -x "$counter" ] || { echo "bank-costs.sh: no instruction counter at $counter" >&2; exit 2; }
      local a b
      a=$("$counter" "$arch" "$runner" "$1" $warmup 0 2>&1 >/dev/null | sed -n 's/^insns: //p' | tail -n 1)
      b=$("$counter" "$arch" "$runner" "$1" $warmup $measured 2>&1 >/dev/null | sed -n 's/^insns: //p' | tail -n 1)
      echo $(((b - a) / frames)) ;;
    *) echo "bank-costs.sh: unknown target $arch" >&2; exit 2 ;;
  esac
}

heavy=$(per_frame H)
echo "$arch heavy scenario: $heavy instructions per frame"
printf '%-24s %-18s %10s %7s\n' patch category insn/frame heavy
over=0
while IFS=$'\t' read -r name category file; do
  cost=$(per_frame "$bank/$file")
  printf '%-24s %-18s %10d %6d%%\n' "$name" "$category" "$cost" $((100 * cost / heavy))
  [ "$cost" -le "$heavy" ] || over=$((over + 1))
done < <(python3 -c 'import json,sys
for p in json.load(open(sys.argv[1])): print(p["name"], p["category"], p["file"], sep="\t")' "$bank/index.json")
if [ "$over" -gt 0 ]; then
  echo "bank-costs.sh: $over patches do more work than the heavy scenario" >&2
  exit 1
fi
