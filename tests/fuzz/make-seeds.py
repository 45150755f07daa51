#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora next to the chunks saved
with `qlume state save` (default.bin, edited.bin) and the demo song: a
version-1 chunk, short chunks naming one parameter, an unknown id, extra
bytes, small MIDI files, and event and call sequences for the dispatcher and
MIDI targets. The found-* files are what an hour of fuzzing added to the
chunk and MIDI-file corpora (merged to the inputs that add coverage).
Deterministic; run it from anywhere: python3 tests/fuzz/make-seeds.py"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(here, "corpus", folder, name)
    with open(path, "wb") as out:
        out.write(data)


def chunk(entries, version=2, extra=b""):
    body = b"MPCP" + struct.pack("<II", version, len(entries))
    for ident, plain, normalized in entries:
        raw = ident.encode()
        body += bytes([len(raw)]) + raw + struct.pack("<f", plain)
        if version == 2:
            body += struct.pack("<f", normalized)
    return body + struct.pack("<I", len(extra)) + extra


write("chunk", "cutoff-only.bin", chunk([("cutoff", 1200.0, 0.6)]))
write("chunk", "version1.bin", chunk([("cutoff", 500.0, 0), ("fmode", 2.0, 0), ("rt", 10.0, 0)], version=1))
write("chunk", "unknown-id.bin", chunk([("nosuchparam", 1.0, 0.5), ("hall", 100.0, 1.0)]))
write("chunk", "extra-bytes.bin", chunk([("vol", -6.0, 0.5)], extra=b"\x01\x02\x03\x04"))
write("chunk", "repeated-id.bin", chunk([("reso", 10.0, 0.1), ("reso", 90.0, 0.9)]))
write("chunk", "disagreeing.bin", chunk([("cutoff", 20.0, 1.0), ("pw", 50.0, 1.5)]))

# Standard MIDI files: a chord with a tempo change (type 0) and two tracks
# with running status (type 1).
def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def track(events):
    data = b"".join(vlq(delta) + body for delta, body in events) + vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def smf(fmt, tracks, division=480):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division) + b"".join(tracks)


chord = [(0, b"\xff\x51\x03\x07\xa1\x20"), (0, b"\xff\x58\x04\x03\x02\x18\x08"),
         (0, b"\x90\x3c\x64"), (0, b"\x90\x40\x64"), (0, b"\x90\x43\x64"),
         (480, b"\xff\x51\x03\x05\x16\x15"), (480, b"\x80\x3c\x00"), (0, b"\x80\x40\x00"),
         (0, b"\x80\x43\x00"), (0, b"\xb0\x01\x40"), (10, b"\xe0\x00\x50"), (10, b"\xc0\x05")]
write("midifile", "chord-type0.mid", smf(0, [track(chord)]))
running = [(0, b"\x91\x30\x50"), (120, b"\x34\x50"), (120, b"\x30\x00"), (0, b"\x34\x00"),
           (0, b"\xf0\x03\x7e\x7f\xf7")]
write("midifile", "running-status-type1.mid",
      smf(1, [track([(0, b"\xff\x51\x03\x09\x27\xc0")]), track(running)], division=96))
write("midifile", "smpte-division.mid", smf(0, [track(chord[:5])], division=0xE728))

# Dispatcher target: FuzzedDataProvider takes the action byte and the
# integers from the end of the input, so readable seeds are mostly a mix of
# the two; these give libFuzzer a few shapes to start from.
write("dispatcher", "zeros.bin", bytes(64))
write("dispatcher", "ascending.bin", bytes(range(256)))
write("dispatcher", "text.bin", b"receiveVstMidiEvent\x00" * 4 + b"Saw\x00" + b"1/16\x00" + bytes([4, 1, 27, 0]) * 8)

# MIDI target: note-ons, controllers, pitch bend and sysex bytes.
write("midi", "notes.bin", bytes([0x90, 60, 100, 0, 0x90, 64, 90, 0, 0xB0, 1, 64, 0, 0xE0, 0, 96, 0]) * 8)
write("midi", "mixed.bin", bytes(range(0, 256, 3)) * 3)
write("midi", "ones.bin", b"\xff" * 128)

# The LV2 target: a first byte of 0 gives a state blob (the saved default
# state), 1 a run (frame count, then events: frame, kind, contents).
with open(os.path.join(here, "corpus", "chunk", "default.bin"), "rb") as saved:
    write("lv2", "state-default.bin", b"\x00" + saved.read())
write("lv2", "state-cutoff.bin", b"\x00" + chunk([("cutoff", 1200.0, 0.6), ("perf_octave", 2.0, 0.7)]))
notes = b"".join(struct.pack("<HB", frame, 0) + bytes([3]) + msg for frame, msg in
                 [(0, b"\x90\x3c\x64"), (17, b"\x90\x40\x50"), (200, b"\x80\x3c\x00")])
position = struct.pack("<HB", 64, 1) + bytes([0, 5]) + bytes([1, 0]) + struct.pack("<f", 1.0) + \
    bytes([2, 0]) + struct.pack("<f", 140.0) + bytes([3, 1]) + struct.pack("<d", 9.5) + \
    bytes([7, 0]) + struct.pack("<f", 3.0) + bytes([6, 2]) + struct.pack("<i", 4)
patch = struct.pack("<HB", 0, 1) + bytes([1, 2]) + bytes([8, 5, 0]) + bytes([9, 0]) + struct.pack("<f", 3.0) + \
    struct.pack("<HB", 0, 1) + bytes([2, 1]) + bytes([8, 5, 0])
write("lv2", "run-notes.bin", b"\x01" + struct.pack("<H", 256) + notes)
write("lv2", "run-position-patch.bin", b"\x01" + struct.pack("<H", 300) + position + patch + notes)
write("lv2", "run-empty.bin", b"\x01" + struct.pack("<H", 0) + notes)
