#!/usr/bin/env bash
# Instructions per frame of the measured scenarios on an ARM build, from
# qemu-user's instruction counter: two runs of different lengths, so the
# start-up and set-up cancel out. Both run past the first half second (the
# attack and decay of the held notes), so the figure is that of steady
# playing, as `qlume bench` times it after its warm-up. On an x86_64 build
# the same count runs under qemu-x86_64 with a processor model, which picks
# the build of the engine an instance of that processor runs: x86_64:Haswell
# (AVX2, eight lanes), x86_64:Nehalem (SSE4.2, four lanes), x86_64:qemu64.
#   tools/benchmarks/count-insns.sh aarch64|armv7|x86_64:CPU BUILD_DIR [SCENARIOS...]
set -eu
usage="usage: count-insns.sh aarch64|armv7|x86_64:CPU BUILD_DIR [H D I]"
arch=${1:?$usage}
build=${2:?$usage}
shift 2
scenarios=${*:-H D I}
counter=${QLUME_INSN_COUNTER:-$(dirname "$0")/../../../shared/tools/qemu-insn/count}
runner=$build/tools/benchmarks/perf_scenarios
if [ ! -x "$counter" ]; then
  echo "count-insns.sh: no instruction counter at $counter (set QLUME_INSN_COUNTER to its path)" >&2
  exit 2
fi
if [ ! -x "$runner" ]; then
  echo "count-insns.sh: no scenario runner at $runner (build the perf_scenarios target)" >&2
  exit 2
fi
short=200
long=300
frames=$(( (long - short) * 128 ))
case $arch in
  x86_64:*)
    # The counter's plug-in for qemu, built as the counter builds it.
    lib=${QEMU_INSN_LIB:-${TMPDIR:-/tmp}/qemu-insn-libinsn.so}
    [ -f "$lib" ] || cc -O2 -shared -fPIC "$(dirname "$counter")/insn.c" -o "$lib"
    count() { qemu-x86_64 -cpu "${arch#x86_64:}" -plugin "$lib" -d plugin "$runner" "$1" "$2" 2>&1 >/dev/null |
      sed -n 's/^insns: //p' | tail -n 1; }
    ;;
  *) count() { "$counter" "$arch" "$runner" "$1" "$2" 2>&1 >/dev/null | sed -n 's/^insns: //p' | tail -n 1; } ;;
esac
for s in $scenarios; do
  a=$(count "$s" "$short")
  b=$(count "$s" "$long")
  echo "$arch $s: $(( (b - a) / frames )) instructions per frame"
done
