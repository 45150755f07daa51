#!/usr/bin/env bash
# Configures a CMake preset the way one of the README's two commands needs it.
# Both commands share the build trees, and CMake keeps every -D switch in a
# tree's cache: so each command gives the switches it depends on explicitly,
# and whichever ran last, the next one gets the tree it needs (./demo.sh
# turns the tests and the benchmarks off, which it has no packages for;
# ./test.sh turns them on).
#   scripts/configure-preset.sh demo|test PRESET [further cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 demo|test PRESET [cmake arguments]" >&2
  exit 2
fi
profile=$1 preset=$2
shift 2
case "$profile" in
  demo) switches=(-DQLUME_BUILD_TESTS=OFF -DQLUME_BUILD_BENCHMARKS=OFF) ;;
  test) switches=(-DQLUME_BUILD_TESTS=ON -DQLUME_BUILD_BENCHMARKS=ON) ;;
  *) echo "usage: $0 demo|test PRESET [cmake arguments]" >&2; exit 2 ;;
esac
# CMake's messages stay visible: a missing package is named there, and so
# is what a tree builds without (the manual page without help2man).
cmake --preset "$preset" "${switches[@]}" "$@"
