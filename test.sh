#!/usr/bin/env bash
# Builds Q-LUME for x86_64, AArch64 and ARMv7 and runs every test suite on each
# target (the ARM ones under qemu-user). Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test
jobs=$(nproc)
for preset in x86_64 aarch64 armv7; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done
echo "== all tests passed on x86_64, aarch64 and armv7"
