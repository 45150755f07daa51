#!/usr/bin/env bash
# Times the x86_64 path of a processor without AVX2 (the engine built four
# lanes wide, in its x86-64-v2 clone, and the "default" clone of every other
# function built with target_clones) on a machine with AVX2, from the very
# library that otherwise runs its AVX2 clones: `qlume bench` with the
# processor's AVX2 bit hidden from the plug-in's width choice and clone
# resolvers (tools/benchmarks/no-avx2.c, which
# needs the kernel's cpuid faulting, flag cpuid_fault in /proc/cpuinfo) and
# the C library told to use neither AVX2 nor FMA (GLIBC_TUNABLES), as on a
# processor of the x86-64-v2 level.
#   tools/benchmarks/x86-baseline.sh [--check] QLUME_TOOL [bench options...]
# e.g.
#   tools/benchmarks/x86-baseline.sh build/x86_64/tools/qlume/qlume --scenario heavy \
#       --vs /usr/lib/vst/amsynth_vst.so --rounds 7
# (the same command without the script times the AVX2 path). --check first
# runs one second under `perf record` and lists which clone of each function
# ran, so the selection is seen rather than assumed.
set -eu
usage="usage: x86-baseline.sh [--check] QLUME_TOOL [bench options...]"
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
tool=${1:?$usage}
shift
here=$(cd "$(dirname "$0")" && pwd)
grep -qw cpuid_fault /proc/cpuinfo || { echo "x86-baseline: this machine cannot make cpuid fault" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qlume-baseline-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC "$here/no-avx2.c" -o "$work/no-avx2.so" -ldl
baseline=(env LD_PRELOAD="$work/no-avx2.so" GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)
if [ $check = 1 ]; then
  command -v perf >/dev/null || { echo "x86-baseline: --check needs perf" >&2; exit 2; }
  # Only the first plug-in (no --vs) for one second: which clones ran.
  args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --vs | --rounds | --seconds) shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  "${baseline[@]}" perf record -q -o "$work/perf.data" "$tool" bench "${args[@]}" --seconds 1 >/dev/null 2>&1
  echo "clones that ran (share of the samples):"
  perf report -i "$work/perf.data" --stdio --no-demangle 2>/dev/null |
    awk '$NF ~ /\.(default|arch_[a-z0-9_]+)$/ { print "  " $1 "  " $NF }' | head -n 12 | c++filt |
    sed 's/(anonymous namespace):://; s/(.*) \[clone/ [clone/'
  exit 0
fi
exec "${baseline[@]}" "$tool" bench "$@"
