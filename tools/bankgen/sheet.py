"""A PNG contact sheet of the bank: one row per family, one cell per member.

Each cell shows the member's name (yellow when it plays at the 0.95 peak limit,
white when at RMS 0.38), one cycle of level 0, and the level-0 spectrum from 0
down to -80 dB per harmonic (odd harmonics orange, even ones blue). Written
with zlib only, so no imaging library is needed.
"""

import math
import struct
import zlib

from families import FAMILIES, table_name

CELL_W, CELL_H = 140, 100
WAVE_TOP, WAVE_H = 14, 40
SPEC_TOP, SPEC_H = 58, 34
MARGIN = 6
HEADER_H = 16
FLOOR_DB = 80.0

BACKGROUND = (18, 20, 26)
PANEL = (30, 34, 44)
GRID = (52, 58, 72)
WAVE = (120, 230, 240)
ODD = (250, 160, 60)
EVEN = (90, 150, 250)
TEXT = (235, 235, 235)
TEXT_PEAK = (250, 220, 80)
TITLE = (170, 200, 255)

GLYPHS = {
    "A": (".#.", "#.#", "###", "#.#", "#.#"), "B": ("##.", "#.#", "##.", "#.#", "##."),
    "C": (".##", "#..", "#..", "#..", ".##"), "D": ("##.", "#.#", "#.#", "#.#", "##."),
    "E": ("###", "#..", "##.", "#..", "###"), "F": ("###", "#..", "##.", "#..", "#.."),
    "G": (".##", "#..", "#.#", "#.#", ".##"), "H": ("#.#", "#.#", "###", "#.#", "#.#"),
    "I": ("###", ".#.", ".#.", ".#.", "###"), "J": ("..#", "..#", "..#", "#.#", ".#."),
    "K": ("#.#", "#.#", "##.", "#.#", "#.#"), "L": ("#..", "#..", "#..", "#..", "###"),
    "M": ("#.#", "###", "###", "#.#", "#.#"), "N": ("##.", "#.#", "#.#", "#.#", "#.#"),
    "O": (".#.", "#.#", "#.#", "#.#", ".#."), "P": ("##.", "#.#", "##.", "#..", "#.."),
    "Q": (".#.", "#.#", "#.#", "##.", ".##"), "R": ("##.", "#.#", "##.", "#.#", "#.#"),
    "S": (".##", "#..", ".#.", "..#", "##."), "T": ("###", ".#.", ".#.", ".#.", ".#."),
    "U": ("#.#", "#.#", "#.#", "#.#", "###"), "V": ("#.#", "#.#", "#.#", "#.#", ".#."),
    "W": ("#.#", "#.#", "###", "###", "#.#"), "X": ("#.#", "#.#", ".#.", "#.#", "#.#"),
    "Y": ("#.#", "#.#", ".#.", ".#.", ".#."), "Z": ("###", "..#", ".#.", "#..", "###"),
    "0": ("###", "#.#", "#.#", "#.#", "###"), "1": (".#.", "##.", ".#.", ".#.", "###"),
    "2": ("##.", "..#", ".#.", "#..", "###"), "3": ("##.", "..#", ".#.", "..#", "##."),
    "4": ("#.#", "#.#", "###", "..#", "..#"), "5": ("###", "#..", "##.", "..#", "##."),
    "6": (".##", "#..", "###", "#.#", "###"), "7": ("###", "..#", ".#.", ".#.", ".#."),
    "8": ("###", "#.#", "###", "#.#", "###"), "9": ("###", "#.#", "###", "..#", "##."),
    ".": ("...", "...", "...", "...", ".#."), "-": ("...", "...", "###", "...", "..."),
    " ": ("...", "...", "...", "...", "..."),
}


class Canvas:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.rows = [bytearray(bytes(BACKGROUND) * width) for _ in range(height)]

    def pixel(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.rows[y][3 * x:3 * x + 3] = bytes(colour)

    def rect(self, x, y, w, h, colour):
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                self.pixel(xx, yy, colour)

    def vline(self, x, y0, y1, colour):
        for y in range(min(y0, y1), max(y0, y1) + 1):
            self.pixel(x, y, colour)

    def text(self, x, y, s, colour, scale=2):
        for ch in s.upper():
            glyph = GLYPHS.get(ch, GLYPHS[" "])
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "#":
                        self.rect(x + gx * scale, y + gy * scale, scale, scale, colour)
            x += 4 * scale

    def png(self):
        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        raw = b"".join(b"\x00" + bytes(row) for row in self.rows)
        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def _draw_cell(canvas, x0, y0, result):
    peaky = result.info[0][1]
    canvas.text(x0 + 2, y0 + 1, table_name(result.table), TEXT_PEAK if peaky else TEXT, 1)
    canvas.text(x0 + 80, y0 + 1, "B%.1f O%.2f" % (result.target_b, result.target_o), GRID, 1)
    # One cycle of level 0; full scale is +-1.
    wy = y0 + WAVE_TOP
    canvas.rect(x0, wy, 128, WAVE_H, PANEL)
    mid = wy + WAVE_H // 2
    for x in range(128):
        canvas.pixel(x0 + x, mid, GRID)
    samples = result.levels[0]
    previous = None
    for x in range(128):
        v = samples[x * 4]
        y = mid - int(round(v * (WAVE_H // 2 - 1)))
        canvas.vline(x0 + x, previous if previous is not None else y, y, WAVE)
        previous = y
    # Spectrum in dB relative to the strongest harmonic.
    sy = y0 + SPEC_TOP
    canvas.rect(x0, sy, 128, SPEC_H, PANEL)
    strongest = max(result.amplitudes)
    for k, a in enumerate(result.amplitudes):
        if a <= 0.0:
            continue
        db = 20.0 * math.log10(a / strongest)
        h = int(round(SPEC_H * max(0.0, 1.0 + db / FLOOR_DB)))
        if h > 0:
            canvas.vline(x0 + k, sy + SPEC_H - 1, sy + SPEC_H - h, ODD if k % 2 == 0 else EVEN)


def write_sheet(path, results, families=None):
    families = list(range(len(FAMILIES))) if families is None else list(families)
    width = MARGIN + 8 * CELL_W
    height = MARGIN + len(families) * (CELL_H + HEADER_H)
    canvas = Canvas(width, height)
    by_table = {r.table: r for r in results}
    for row, f in enumerate(families):
        y = MARGIN + row * (CELL_H + HEADER_H)
        canvas.text(MARGIN, y + 2, FAMILIES[f][0], TITLE, 2)
        for m in range(8):
            r = by_table.get(8 * f + m)
            if r is not None:
                _draw_cell(canvas, MARGIN + m * CELL_W, y + HEADER_H, r)
    with open(path, "wb") as out:
        out.write(canvas.png())
