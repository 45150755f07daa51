#!/usr/bin/env python3
"""Generates the wavetable bank of Q-LUME.

  python3 tools/bankgen/bankgen.py [--bin OUT.bin] [--report OUT.txt] [--sheet OUT.png]

The binary holds, little-endian and without padding:
  256 tables x 8 levels x 513 float32 samples (sample i of level L of table t
      at ((t * 8 + L) * 513 + i)),
  then the spectral oscillator's "Table" amplitudes (4 x 8 float32),
  then its "Fold" amplitudes (4 x 8 float64).
The output is the same, byte for byte, on every machine (see detmath.py).
The build runs this script; engine/WavetableBankData.S embeds the binary.
"""

import argparse
import array
import math
import os
import sys
import time

sys.dont_write_bytecode = True  # the build runs this from the source tree: leave it clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dft  # noqa: E402
import partials  # noqa: E402
from families import FAMILIES, table_name  # noqa: E402

TABLE_COUNT = 256

# Amplitudes of harmonics 1..8 for the four colours of the "Table" recipe.
TABLE_HARMONICS = [
    [1.0, 0.18, 0.04, 0.0, 0.0, 0.0, 0.0, 0.0],
    [1.0, 0.5, 0.33, 0.2, 0.12, 0.08, 0.04, 0.02],
    [1.0, 0.0, 0.5, 0.0, 0.28, 0.0, 0.15, 0.0],
    [1.0, 0.12, 0.4, 0.08, 0.05, 0.22, 0.03, 0.14],
]

# Amplitudes of the odd harmonics 1, 3, ..., 15 for the four colours of the
# "Fold" recipe (the spectra of a sine folded harder and harder).
FOLD_HARMONICS = [
    [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0],
    [0.43599098, 0.551328607, 0.110265636, -0.03938049, -0.055132601, -0.020048181,
     0.012116972, 0.019690029],
    [-0.5014971, 0.71136045, 0.300351752, 0.109150156, 0.010993999, -0.03212623,
     -0.040687222, -0.030082533],
    [-0.325952571, 0.03360741, 0.606321991, 0.272029534, 0.016481999, 0.019770882,
     0.032961947, -0.028376591],
]


class TableResult:
    def __init__(self, table, target_b, target_o, aimed_b, control, levels, bins, info, crest):
        self.table = table
        self.target_b = target_b
        self.target_o = target_o
        self.aimed_b = aimed_b
        self.control = control
        self.levels = levels
        self.info = info
        self.crest = crest
        # Measured on level 0 as stored (before float32 rounding).
        gain0 = info[0][0]
        self.amplitudes = [gain0 * 2.0 / dft.N * math.sqrt(re * re + im * im) for re, im in bins]
        energy = math.fsum([a * a for a in self.amplitudes])
        self.brightness = math.fsum([(k + 1) * a * a for k, a in enumerate(self.amplitudes)]) / energy
        self.odd_share = math.fsum([a * a for k, a in enumerate(self.amplitudes) if k % 2 == 0]) / energy
        strongest = max(self.amplitudes)
        self.last_harmonic = max(k + 1 for k, a in enumerate(self.amplitudes) if a > 1e-5 * strongest)
        self.peak = max(abs(v) for v in levels[0][:dft.N])


def build_table(table):
    family = FAMILIES[table // 8]
    b = family[1][table % 8]
    o = family[2][table % 8]
    amplitudes, aimed, control = partials.solve_amplitudes(table, b, o)
    phases, crest = partials.solve_phases(table, amplitudes)
    source = dft.synthesize(amplitudes, phases)
    levels, bins, info = dft.build_levels(source)
    return TableResult(table, b, o, aimed, control, levels, bins, info, crest)


def build_all(jobs):
    """Every table on its own: workers change the speed, never the bytes."""
    if jobs > 1:
        try:
            import multiprocessing
            with multiprocessing.Pool(min(jobs, 16)) as pool:
                return pool.map(build_table, range(TABLE_COUNT), chunksize=4)
        except (ImportError, OSError):
            pass  # no process pool on this machine: build in this process
    return [build_table(t) for t in range(TABLE_COUNT)]


def write_binary(path, results):
    samples = array.array("f")
    for r in results:
        for level in r.levels:
            samples.extend(level)
    harmonics = array.array("f", [v for row in TABLE_HARMONICS for v in row])
    fold = array.array("d", [v for row in FOLD_HARMONICS for v in row])
    if sys.byteorder != "little":
        for a in (samples, harmonics, fold):
            a.byteswap()
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(samples.tobytes())
        f.write(harmonics.tobytes())
        f.write(fold.tobytes())
    os.replace(tmp, path)


def write_report(path, results, seconds):
    lines = []
    lines.append("Q-LUME wavetable bank: %d tables x %d levels x %d samples"
                 % (TABLE_COUNT, dft.LEVELS, dft.N + 1))
    lines.append("Regenerate: python3 tools/bankgen/bankgen.py --bin <file> --report <file>"
                 " [--sheet <file>]")
    lines.append("")
    lines.append("brightness = sum k a_k^2 / sum a_k^2 and odd share of level 0; peak and crest of"
                 " level 0; last = highest harmonic above 1e-5 of the strongest;")
    lines.append("levels: per level 0..7, P = at the 0.95 peak limit, R = at RMS 0.38")
    lines.append("")
    lines.append("%-3s %-20s %6s %6s %8s %6s %6s %8s %6s %5s %s"
                 % ("#", "name", "bright", "target", "dev", "odd", "target", "dev", "peak",
                    "crest", "last levels"))
    for r in results:
        lines.append("%-3d %-20s %6.3f %6.2f %+8.5f %6.4f %6.2f %+8.5f %6.4f %5.3f %4d %s"
                     % (r.table, table_name(r.table), r.brightness, r.target_b,
                        r.brightness - r.target_b, r.odd_share, r.target_o,
                        r.odd_share - r.target_o, r.peak, r.crest, r.last_harmonic,
                        "".join("P" if limited else "R" for _, limited in r.info)))
    limited = sum(1 for r in results if r.info[0][1])
    with_top = sum(1 for r in results if r.last_harmonic == dft.TOP)
    ends = [r.last_harmonic for r in results if r.last_harmonic != dft.TOP]
    lines.append("")
    lines.append("largest brightness deviation: %.6f" % max(abs(r.brightness - r.target_b)
                                                           for r in results))
    lines.append("largest odd-share deviation:  %.6f" % max(abs(r.odd_share - r.target_o)
                                                           for r in results))
    lines.append("peak-limited at level 0: %d" % limited)
    lines.append("non-zero fundamental: %d" % sum(1 for r in results if r.amplitudes[0] > 0.0))
    lines.append("harmonic 128 present: %d; series ending below: %d (last harmonics %d..%d)"
                 % (with_top, len(ends), min(ends) if ends else 0, max(ends) if ends else 0))
    lines.append("generator time: %.1f s" % seconds)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", help="bank binary to write")
    parser.add_argument("--report", help="text report to write")
    parser.add_argument("--sheet", help="PNG sheet of the families to write")
    parser.add_argument("--families", default="0-31",
                        help="families on the sheet, e.g. 0-7 (default: all 32)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        help="worker processes (the output does not depend on it)")
    args = parser.parse_args()
    if not (args.bin or args.report or args.sheet):
        parser.error("nothing to write: give --bin, --report and/or --sheet")
    started = time.monotonic()
    results = build_all(args.jobs)
    if args.bin:
        write_binary(args.bin, results)
    if args.sheet:
        import sheet
        first, _, last = args.families.partition("-")
        sheet.write_sheet(args.sheet, results, range(int(first), int(last or first) + 1))
    if args.report:
        write_report(args.report, results, time.monotonic() - started)


if __name__ == "__main__":
    main()
