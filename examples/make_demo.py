#!/usr/bin/env python3
"""Turns a small text score (examples/demo.score) into a type 1 Standard MIDI
File: a tempo track and one track per part. Usage: make_demo.py SCORE OUT.mid"""
import re
import struct
import sys

TICKS_PER_QUARTER = 480
NOTE_NAMES = {'C': 0, 'D': 2, 'E': 4, 'F': 5, 'G': 7, 'A': 9, 'B': 11}


class ScoreError(Exception):
    pass


def note_number(text):
    match = re.fullmatch(r'([A-G])([#b]?)(-?\d)', text)
    if not match:
        raise ScoreError(f"'{text}' is not a note (like C4, F#2 or Bb3)")
    letter, accidental, octave = match.groups()
    number = 12 * (int(octave) + 1) + NOTE_NAMES[letter] + {'#': 1, 'b': -1, '': 0}[accidental]
    if not 0 <= number <= 127:
        raise ScoreError(f"note {text} is outside the MIDI range")
    return number


def vlq(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def track_chunk(events):
    """events: (tick, order, bytes); delta-timed, with running status."""
    data = bytearray()
    now = 0
    status = None
    for tick, _, message in sorted(events, key=lambda e: (e[0], e[1])):
        data += vlq(tick - now)
        now = tick
        if message[0] < 0xF0 and message[0] == status:
            data += message[1:]
        else:
            data += message
            status = message[0] if message[0] < 0xF0 else None
    data += vlq(0) + b'\xff\x2f\x00'
    return b'MTrk' + struct.pack('>I', len(data)) + bytes(data)


def parse(lines):
    tempos, metre, parts, bars = [], (4, 4), {}, {}
    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith('#'):  # whole-line comments only: '#' is also a sharp
            continue
        words = line.split()
        try:
            if words[0] == 'tempo':
                bar = int(words[3]) if len(words) == 4 and words[2] == 'at' else 1
                tempos.append((bar, float(words[1])))
            elif words[0] == 'metre':
                n, d = words[1].split('/')
                metre = (int(n), int(d))
            elif words[0] == 'part':
                parts[words[1]] = (int(words[2]) - 1, int(words[3]))
                bars[words[1]] = []
            elif words[0] in parts:
                for bar in line.split('|')[1:]:
                    if bar.strip():
                        bars[words[0]].append(bar.split())
            else:
                raise ScoreError(f"unknown line '{words[0]}'")
        except (ValueError, IndexError) as error:
            raise ScoreError(f"line {number}: {error}") from error
        except ScoreError as error:
            raise ScoreError(f"line {number}: {error}") from error
    return tempos, metre, parts, bars


def build(tempos, metre, parts, bars):
    bar_ticks = TICKS_PER_QUARTER * 4 * metre[0] // metre[1]
    meta = [(0, 0, bytes([0xFF, 0x58, 4, metre[0], metre[1].bit_length() - 1, 24, 8]))]
    for bar, bpm in tempos:
        micros = round(60_000_000 / bpm)
        meta.append(((bar - 1) * bar_ticks, 1, b'\xff\x51\x03' + micros.to_bytes(3, 'big')))
    tracks = [track_chunk(meta)]
    for name, (channel, velocity) in parts.items():
        events = []
        for index, bar in enumerate(bars[name]):
            tick = index * bar_ticks
            for token in bar:
                notes, _, beats = token.partition(':')
                length = round(float(beats) * TICKS_PER_QUARTER)
                if notes != 'r':
                    for note in notes.split('+'):
                        n = note_number(note)
                        # Offs before ons at the same tick, so repeated notes restart.
                        events.append((tick, 1, bytes([0x90 | channel, n, velocity])))
                        events.append((tick + length - 1, 0, bytes([0x80 | channel, n, 0])))
                tick += length
            if tick != (index + 1) * bar_ticks:
                raise ScoreError(f"part {name}, bar {index + 1}: the notes add up to "
                                 f"{(tick - index * bar_ticks) / TICKS_PER_QUARTER} beats")
        tracks.append(track_chunk(events))
    header = b'MThd' + struct.pack('>IHHH', 6, 1, len(tracks), TICKS_PER_QUARTER)
    return header + b''.join(tracks)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding='utf-8') as score:
        try:
            song = build(*parse(score.readlines()))
        except ScoreError as error:
            sys.exit(f"{sys.argv[1]}: {error}")
    with open(sys.argv[2], 'wb') as out:
        out.write(song)
    print(f"wrote {sys.argv[2]} ({len(song)} bytes)")


if __name__ == '__main__':
    main()
