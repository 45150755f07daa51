#!/usr/bin/env bash
# Estimated cycles per frame of the measured scenarios on an ARM core, from
# qemu-user's per-block execution counts and llvm-mca's pipeline models:
#   tools/benchmarks/mca-cycles.sh aarch64|armv7 BUILD_DIR|RUNNER [SCENARIOS...]
# (RUNNER: a perf_scenarios program; BUILD_DIR: a build tree holding
# tools/benchmarks/perf_scenarios; scenarios default to H D I.)
#
# How: two runs of different lengths (200 and 300 blocks, as count-insns.sh)
# under qemu with tools/benchmarks/qemu-blocks.c, which counts how often each
# translated block (a straight run of instructions ending at a branch) ran;
# the difference over the 12,800 frames between them is each block's
# executions per frame in steady playing. Each block that ran is found in the
# disassembly of its file (the program or a shared library) and given to
# llvm-mca-14 as a straight line repeated 100 times; its cycles per repeat
# times its executions per frame, summed over every block of the program and
# its libraries, is the estimate. Instructions per frame are the same figure
# as count-insns.sh prints (every instruction of both runs is counted).
# Models: AArch64 on -mcpu=cortex-a53 (in-order, dual issue); ARMv7 on
# -mcpu=cortex-a9 -mattr=+neon, an OUT-OF-ORDER model (LLVM 14 has none of the
# in-order Cortex-A7/A8), so it overlaps work that a Cortex-A7 would not.
#
# What it estimates: issue, latency and pipe limits inside a block, as if the
# block ran back to back with itself (a loop body does; a block that follows
# a different one may wait on results that this counts as ready, or overlap
# less). What it does not: cache and TLB misses (everything hits L1), branch
# prediction and taken-branch bubbles (a branch costs an issue slot only),
# the dependencies between one block and the next, and Thumb it blocks (the
# conditional instructions are timed as plain ones: llvm-mca-14 reads no it).
# Register-list loads and stores (ldm, push, vpop...) and writeback addressing
# on ARMv7 are timed as one load or store per register plus an add (the
# Cortex-A9 model cannot time the former and crashes on mixes of the latter).
# An instruction llvm-mca still cannot read is timed as a register move, and
# the output says how many per frame. Use the figure to compare two builds on
# the same model, not as a real core's.
# QLUME_MCA_BLOCKS=N also lists the N costliest blocks of the last scenario as
# llvm-mca read them, and every block not found in a disassembly.
set -eu
usage="usage: mca-cycles.sh aarch64|armv7 BUILD_DIR|RUNNER [H D I]"
arch=${1:?$usage}
where=${2:?$usage}
shift 2
scenarios=${*:-H D I}
here=$(cd "$(dirname "$0")" && pwd)
if [ -d "$where" ]; then runner=$where/tools/benchmarks/perf_scenarios; else runner=$where; fi
[ -x "$runner" ] || { echo "mca-cycles: no runner at $runner" >&2; exit 2; }
runner=$(realpath "$runner")
case $arch in
  aarch64) qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu) ;;
  armv7) qemu=(qemu-arm -L /usr/arm-linux-gnueabihf) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
command -v llvm-mca-14 >/dev/null || { echo "mca-cycles: needs llvm-mca-14 (Debian package llvm-14)" >&2; exit 2; }
short=200
long=300
frames=$(( (long - short) * 128 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/qlume-mca-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC "$here/qemu-blocks.c" -o "$work/qemu-blocks.so"
runs=()
for s in $scenarios; do
  QEMU_BLOCKS_OUT=$work/$s.short "${qemu[@]}" -plugin "$work/qemu-blocks.so" "$runner" "$s" $short >/dev/null &
  runs+=($!)
  QEMU_BLOCKS_OUT=$work/$s.long "${qemu[@]}" -plugin "$work/qemu-blocks.so" -d page -D "$work/$s.page" \
    "$runner" "$s" $long >/dev/null &
  runs+=($!)
done
for run in "${runs[@]}"; do wait "$run" || { echo "mca-cycles: a qemu run failed" >&2; exit 1; }; done
python3 "$here/mca-cycles.py" "$arch" "$runner" "$work" $frames $scenarios
