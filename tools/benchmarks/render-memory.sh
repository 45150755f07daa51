#!/usr/bin/env bash
# Peak resident memory of `qlume render` as the song grows: a 10-minute and a
# 60-minute song (a chord every half second through Q-LUME, with a picture)
# rendered to WAV. The audio is written while it renders, so both figures
# should be about the same. Not a test: it takes a few minutes and about
# 1.4 GB of disk for the hour of 32-bit stereo (removed afterwards).
#   tools/benchmarks/render-memory.sh [BUILD_DIR] [MINUTES...]   (default build/x86_64, 10 60)
set -euo pipefail
build=${1:-build/x86_64}
shift || true
minutes=("$@")
[ ${#minutes[@]} -gt 0 ] || minutes=(10 60)
tool="$build/tools/qlume/qlume"
[ -x "$tool" ] || { echo "render-memory: build the tool first ($tool not found)" >&2; exit 2; }
work=$(mktemp -d /tmp/qlume-render-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT

for m in "${minutes[@]}"; do
  song="$work/song-$m.mid"
  # Type 0, 480 ticks per quarter at 120 bpm: a three-note chord every 480 ticks, held for 400.
  python3 - "$song" "$m" <<'PY'
import struct, sys
path, minutes = sys.argv[1], int(sys.argv[2])
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)
track = bytearray()
chords = [(48, 55, 64), (50, 57, 65), (45, 52, 60), (43, 50, 59)]
for i in range(minutes * 60 * 2):
    notes = chords[i % len(chords)]
    for k, n in enumerate(notes):
        track += vlq(0 if k else 0) + bytes([0x90, n, 90])
    for k, n in enumerate(notes):
        track += vlq(400 if k == 0 else 0) + bytes([0x80, n, 0])
    track += vlq(80) + bytes([0xB0, 1, i % 128])
track += vlq(0) + b'\xFF\x2F\x00'
with open(path, 'wb') as f:
    f.write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 480))
    f.write(b'MTrk' + struct.pack('>I', len(track)) + track)
PY
  out="$work/out-$m.wav"
  /usr/bin/time -f '%M %e' -o "$work/time-$m" "$tool" render -q "$song" -o "$out" --picture "$work/out-$m.png"
  read -r kb seconds < "$work/time-$m"
  size=$(stat -c %s "$out")
  awk -v m="$m" -v kb="$kb" -v s="$seconds" -v size="$size" 'BEGIN {
    printf "render-memory: %3d-minute song: peak RSS %6.1f MiB, %.0f s wall, output %.0f MiB\n", m, kb / 1024, s, size / 1048576 }'
  rm -f "$out"
done
