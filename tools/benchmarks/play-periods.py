#!/usr/bin/env python3
"""Q-LUME's heavy scenario played live by `qlume play` on a private JACK server
with the dummy back end (which runs on the wall clock), one server per period
size: the xruns while the eight notes are held, and the JACK thread's cost per
period against `qlume bench` rendering the same notes offline in blocks of the
same size.

    tools/benchmarks/play-periods.py BUILD_DIR [--seconds S] [PERIOD ...]

The heavy settings are read from tools/benchmarks/Scenarios.h, so both sides
play exactly the scenario `qlume bench --scenario H` times. The live figure is
the wall-clock time of the whole process callback (events, transport, the
chain, copies into JACK's buffers); the offline one is the rendering thread's
CPU time per frame times the period.
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))


def heavy_settings():
    text = open(os.path.join(SOURCE, "tools", "benchmarks", "Scenarios.h")).read()
    block = re.search(r"kHeavySettings\[\] = \{(.*?)\n\};", text, re.S).group(1)
    settings = re.findall(r'\{"([^"]+)", "([^"]*)"\}', block)
    chord = re.search(r"kChord\[8\] = \{([^}]*)\}", text).group(1)
    return [f"{k}={v}" for k, v in settings], [int(n) for n in chord.split(",")]


def wait_for_server(name, limit=30.0):
    env = dict(os.environ, JACK_DEFAULT_SERVER=name)
    deadline = time.time() + limit
    while time.time() < deadline:
        if subprocess.run(["jack_lsp"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError(f"JACK server {name} did not start")


def status(play):
    play.stdin.write("status\n")
    play.stdin.flush()
    while True:
        line = play.stdout.readline()
        if not line:
            raise RuntimeError("qlume play ended")
        if line.startswith("DSP"):
            return line.strip()


def live(qlume, period, seconds, settings, chord):
    name = "qlume-bench"  # one at a time: a killed run's row in JACK's server table is taken back
    server = subprocess.Popen(["jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", str(period)],
                              env=dict(os.environ, JACK_NO_AUDIO_RESERVATION="1"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_server(name)
        args = [qlume, "play", "--name", "bench"]
        for s in settings:
            args += ["--set", s]
        play = subprocess.Popen(args, env=dict(os.environ, JACK_DEFAULT_SERVER=name), text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for note in chord:
            play.stdin.write(f"note {note} 100\n")
        play.stdin.flush()
        time.sleep(1.0)  # the attacks, and the start-up's first periods, are not counted
        first = status(play)
        time.sleep(seconds)
        last = status(play)
        play.stdin.write("quit\n")
        play.stdin.flush()
        play.wait(timeout=30)

        def numbers(line):
            xruns = int(re.search(r"xruns (\d+)", line).group(1))
            mean = float(re.search(r"mean ([\d.]+) us per period over (\d+)", line).group(1))
            periods = int(re.search(r"over (\d+) periods", line).group(1))
            notes = int(re.search(r"notes (\d+)", line).group(1))
            return xruns, mean, periods, notes

        x0, m0, p0, _ = numbers(first)
        x1, m1, p1, notes = numbers(last)
        # The mean over the measured stretch only.
        mean = (m1 * p1 - m0 * p0) / max(p1 - p0, 1)
        peak = float(re.search(r"peak +([\d.]+)%", last).group(1))
        dsp = float(re.search(r"DSP +([\d.]+)%", last).group(1))
        return {"xruns": x1 - x0, "mean_us": mean, "periods": p1 - p0, "notes": notes, "peak": peak, "dsp": dsp}
    finally:
        server.terminate()
        server.wait(timeout=30)


def offline(qlume, period, seconds):
    out = subprocess.run([qlume, "bench", "--scenario", "H", "--block", str(period), "--seconds", str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    ns = float(re.search(r"([\d.]+) ns/frame", out).group(1))
    return ns * period / 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("periods", nargs="*", type=int, default=[32, 64, 128, 256])
    options = parser.parse_intermixed_args()
    qlume = os.path.join(options.build, "tools", "qlume", "qlume")
    settings, chord = heavy_settings()
    print(f"heavy scenario ({len(settings)} settings, {len(chord)} held notes), 48000 Hz, "
          f"{options.seconds:.0f} s per period size, nproc {os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
    print(f"{'period':>6} {'ms':>6} {'xruns':>6} {'live us':>9} {'offline us':>11} {'live/offl':>9} "
          f"{'share':>7} {'peak':>6} {'DSP':>6}")
    for period in options.periods:
        r = live(qlume, period, options.seconds, settings, chord)
        o = offline(qlume, period, 5.0)
        budget = period / 48.0
        print(f"{period:>6} {budget:>6.2f} {r['xruns']:>6} {r['mean_us']:>9.1f} {o:>11.1f} {r['mean_us'] / o:>9.2f} "
              f"{100 * r['mean_us'] / 1000 / budget:>6.1f}% {r['peak']:>5.1f}% {r['dsp']:>5.1f}%"
              + ("" if r["notes"] == len(chord) else f"  (only {r['notes']} notes held)"))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
