#!/usr/bin/env bash
# ./demo.sh and ./test.sh share build/x86_64: after either of them, in any
# order and any number of times, the test command's tree must hold its tests
# (a cached QLUME_BUILD_TESTS=OFF from the demo once left ctest with "No tests
# were found!!!"). Configures a scratch tree as each command does, twice over.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$(mktemp -d /tmp/qlume-configure-order-XXXXXX)
trap 'rm -rf "$tree"' EXIT

# Both commands configure only through scripts/configure-preset.sh.
for command in demo.sh test.sh; do
  if grep -nE '^[^#]*cmake[[:space:]]+--preset' "$command"; then
    echo "configure-order: $command configures a preset itself instead of through scripts/configure-preset.sh" >&2
    exit 1
  fi
done
grep -q 'scripts/configure-preset.sh demo x86_64' demo.sh
grep -q 'scripts/configure-preset.sh test "$preset"' test.sh

count_tests() {
  ctest --test-dir "$tree" -N 2>/dev/null | sed -n 's/^Total Tests: //p'
}
for round in 1 2; do
  scripts/configure-preset.sh demo x86_64 -B "$tree"
  scripts/configure-preset.sh test x86_64 -B "$tree"
  test_tests=$(count_tests)
  if [ "${test_tests:-0}" -eq 0 ]; then
    echo "configure-order: round $round: no tests in the tree after the demo's configuration and the tests'" >&2
    exit 1
  fi
  echo "configure-order: round $round: $test_tests tests after the demo's configuration and the tests'"
done
echo "configure-order: passed"
