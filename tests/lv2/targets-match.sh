#!/usr/bin/env bash
# An ARM bundle against the x86_64 one: the same Turtle, and the render
# harness of each target (this one under qemu-user) printing the same digests
# for the same songs, each already checked bit for bit against the VST 2
# library of its own target. The x86_64 tree must be built first (the test
# command builds it before the ARM ones).
#   targets-match.sh NATIVE_TREE BUNDLE_DIR COMMAND...   (COMMAND runs the target's harness)
set -euo pipefail
native=$1 bundle=$2
shift 2
harness=$native/tests/lv2/lv2_render_check
for f in "$harness" "$native/host/qlume-x86_64.so" "$native/lv2/qlume.lv2/qlume.so"; do
  [ -e "$f" ] || { echo "missing $f: build the x86_64 preset first" >&2; exit 1; }
done
for ttl in manifest.ttl qlume.ttl; do
  cmp "$native/lv2/qlume.lv2/$ttl" "$bundle/$ttl" || { echo "$ttl differs from the x86_64 bundle's" >&2; exit 1; }
done
expected=$("$harness" "$native/host/qlume-x86_64.so" "$native/lv2/qlume.lv2/qlume.so")
actual=$("$@")
echo "$actual"
if [ "$expected" != "$actual" ]; then
  echo "x86_64 gave:" >&2
  echo "$expected" >&2
  exit 1
fi
echo "the same digests as x86_64"
