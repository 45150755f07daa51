#!/usr/bin/env bash
# Checks that every tracked C++ file follows .clang-format, builds Q-LUME for
# x86_64, AArch64 and ARMv7 and runs every test suite on each target (the ARM
# ones under qemu-user; x86_64 includes qlume validate and a valgrind run),
# builds each target's Debian packages and archive and checks them, then the
# host-side tests under the sanitizers and every fuzz target for a bounded
# number of inputs; as root, also that the demo and the test install work on a
# fresh Debian 12 (scripts/check-fresh-machine.sh). Installs missing Debian
# packages first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test
jobs=$(nproc)

# The README's promise for a fresh Debian 12, checked in a cached minbase root
# that packages on this machine cannot fool (see scripts/check-fresh-machine.sh).
# It needs root, as CI has; it runs in the background while the builds below
# run, on a few processors of its own, and is waited for at the end.
fresh_pid=
if [ "$(id -u)" -eq 0 ]; then
  fresh_log=$(mktemp /tmp/qlume-fresh-machine-XXXXXX.log)
  echo "== fresh Debian 12 root: ./demo.sh alone, the Packages step and the test install, in the background ($fresh_log)"
  scripts/check-fresh-machine.sh >"$fresh_log" 2>&1 &
  fresh_pid=$!
  trap '[ -z "$fresh_pid" ] || kill "$fresh_pid" 2>/dev/null || true' EXIT
else
  echo "== fresh Debian 12 root: not checked: scripts/check-fresh-machine.sh needs root (debootstrap, chroot, mounts)"
fi

echo "== format: every tracked C++ file against .clang-format"
scripts/check-format.sh
echo "== ./demo.sh and ./test.sh in either order: the test tree keeps its tests"
tests/commands/configure-order.sh
echo "== the configure step names the Debian package of anything missing"
tests/commands/missing-package.sh
for preset in x86_64 aarch64 armv7; do
  echo "== $preset: configure and build"
  scripts/configure-preset.sh test "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
  echo "== $preset: packages"
  cmake --build --preset "$preset" -j "$jobs" --target package >/dev/null
done
echo "== packages: contents, metadata, the installed tool and plug-in"
tests/package/check-packages.sh build/x86_64 build/aarch64 build/armv7
# Sanitizers and fuzzing, native only, each building just what it runs.
echo "== x86_64-asan: bindings, loaded plug-ins, framework, output, instrument and validator tests under ASan and UBSan"
scripts/configure-preset.sh test x86_64-asan
cmake --build --preset x86_64-asan -j "$jobs" --target host_tests plugin_tests framework_tests output_tests \
  instrument_tests validate_tests lv2_tests lv2_render_check qlume_lv2_bundle
# jalv is no sanitized program, so it cannot load a sanitized plug-in.
ctest --preset x86_64-asan -j "$jobs" -L '^(host|plugin|framework|output|instrument|validate|lv2)$' -E '^Jalv\.'
echo "== x86_64-tsan: thread tests under TSan"
scripts/configure-preset.sh test x86_64-tsan
cmake --build --preset x86_64-tsan -j "$jobs" --target framework_tests validate_tests
ctest --preset x86_64-tsan -j "$jobs" -L '^(framework|validate)$' -R 'Thread|threads'
echo "== fuzz: every fuzz target for a few seconds"
scripts/configure-preset.sh test fuzz
cmake --build --preset fuzz -j "$jobs" --target fuzz_chunk fuzz_dispatcher fuzz_midi fuzz_midifile fuzz_lv2 fuzz_lv2state
ctest --preset fuzz -j "$jobs" -L fuzz
if [ -n "$fresh_pid" ]; then
  echo "== fresh Debian 12 root: waiting for the check"
  status=0
  wait "$fresh_pid" || status=$?
  fresh_pid=
  tail -n 40 "$fresh_log"
  if [ "$status" -ne 0 ]; then
    echo "== the fresh-machine check failed (exit $status); its whole log is $fresh_log" >&2
    exit 1
  fi
  rm -f "$fresh_log"
fi
echo "== all tests passed on x86_64, aarch64 and armv7, under the sanitizers and the fuzzers; packages checked"
