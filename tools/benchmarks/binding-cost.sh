#!/usr/bin/env bash
# What the LV2 binding's run costs against the VST 2 binding's
# processReplacing around the same instrument, for the measured scenarios:
# nanoseconds per frame on x86_64 (both timed in one process, alternating,
# best of five rounds), instructions per frame on AArch64 and ARMv7 from
# qemu-user's instruction counter (two runs of different lengths, so the
# start-up cancels out). Build binding_scenarios in each tree first.
#   tools/benchmarks/binding-cost.sh x86_64|aarch64|armv7 BUILD_DIR [SCENARIOS...]
set -eu
arch=${1:?usage: binding-cost.sh x86_64|aarch64|armv7 BUILD_DIR [H D I]}
build=${2:?usage: binding-cost.sh x86_64|aarch64|armv7 BUILD_DIR [H D I]}
shift 2
scenarios=${*:-H D I}
runner=$build/tools/benchmarks/binding_scenarios
vst=$build/host/qlume-$arch.so
lv2=$build/lv2/qlume.lv2/qlume.so
for f in "$runner" "$vst" "$lv2"; do
  [ -e "$f" ] || { echo "binding-cost.sh: missing $f (build binding_scenarios)" >&2; exit 2; }
done
if [ "$arch" = x86_64 ]; then
  for s in $scenarios; do "$runner" time "$s" 2000 "$vst" "$lv2"; done
  exit 0
fi
counter=${QLUME_INSN_COUNTER:-$(dirname "$0")/../../../shared/tools/qemu-insn/count}
[ -x "$counter" ] || { echo "binding-cost.sh: no instruction counter at $counter (set QLUME_INSN_COUNTER)" >&2; exit 2; }
short=200
long=300
frames=$(( (long - short) * 128 ))
count() { "$counter" "$arch" "$runner" "$1" "$2" "$3" "$vst" "$lv2" 2>&1 >/dev/null | sed -n 's/^insns: //p' | tail -n 1; }
for s in $scenarios; do
  line="$arch $s:"
  for binding in vst lv2; do
    a=$(count "$binding" "$s" "$short")
    b=$(count "$binding" "$s" "$long")
    per=$(( (b - a) / frames ))
    line="$line $binding $per"
    [ "$binding" = vst ] && base=$per
  done
  echo "$line instructions per frame ($(awk -v a="$base" -v b="$per" 'BEGIN { printf "%+.2f %%", 100 * (b / a - 1) }'))"
done
