#!/usr/bin/env python3
"""Levels the factory bank: builds the bank, runs the bank's quality test for
its table of loudness and true peak, and rewrites each patch file's `vol`
line so its phrase lands on -18 LUFS, without letting the true peak pass
-1.5 dBFS (half a dB inside the test's limit). The level is linear in `vol`
below the output stage's soft clip, so one pass lands within a few tenths;
run it again after changing a patch.

    tools/presetgen/level.py build/x86_64
"""
import argparse
import glob
import os
import re
import subprocess
import sys

TARGET_LUFS = -18.0
PEAK_CEILING = -1.5
VOL_RANGE = (-40.0, 6.0)  # the parameter's range
VOL_DEFAULT = -8.0        # a patch file lists no default value
CLOSE_ENOUGH = 0.3        # LU: patches this close keep their vol


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="a native build tree, e.g. build/x86_64")
    parser.add_argument("--sources", default=os.path.join(os.path.dirname(__file__), "..", "..", "presets"))
    args = parser.parse_args()
    subprocess.run(["cmake", "--build", args.build, "--target", "qlume_bank", "presets_tests"], check=True)
    test = subprocess.run([os.path.join(args.build, "tests", "presets", "presets_tests"),
                           "--gtest_filter=FactoryBank.EveryPatchIsLevelledAndCleanWithItsPhrase"],
                          capture_output=True, text=True)
    table = {}
    for line in test.stdout.splitlines():
        m = re.match(r"^(.{24}) (.{18}) +(-?[\d.]+|-?inf) +(-?[\d.]+|-?inf)", line)
        if m and m.group(1).strip() != "patch":
            table[m.group(1).strip()] = (float(m.group(3)), float(m.group(4)))
    if not table:
        sys.exit("level.py: the quality test printed no table:\n" + test.stdout + test.stderr)
    for path in sorted(glob.glob(os.path.join(args.sources, "*", "*.patch"))):
        with open(path, encoding="ascii") as f:
            text = f.read()
        name = re.search(r"^name: (.*)$", text, re.M).group(1).strip()
        if name not in table:
            continue
        loudness, peak = table[name]
        line = re.search(r"^vol = (\S+)$", text, re.M)
        vol = float(line.group(1)) if line else VOL_DEFAULT
        gain = min(TARGET_LUFS - loudness, PEAK_CEILING - peak)
        if abs(gain) < CLOSE_ENOUGH:
            continue
        new = round(min(max(vol + gain, VOL_RANGE[0]), VOL_RANGE[1]), 1)
        if new == VOL_DEFAULT:
            new = VOL_DEFAULT + 0.1
        text = text.replace(line.group(0), f"vol = {new:g}") if line else text.rstrip("\n") + f"\nvol = {new:g}\n"
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        note = " (at the end of its range: give the patch more level or body)" if new in VOL_RANGE else ""
        print(f"{name:24} {loudness:6.1f} LUFS, {peak:5.1f} dBTP: vol {vol:g} -> {new:g}{note}")


if __name__ == "__main__":
    main()
