#!/usr/bin/python3
"""The dataset pipeline's cost against the plug-in's own.

For Q-LUME's default (D) and heavy (H) scenarios of qlume bench (eight held
notes), renders one-second items of the same chord through the whole
pipeline -- qlume sample writing the job lines, qlume batch checking and
rendering them in its workers, writing each item and its manifest line -- at
--jobs 1, 2, 4 and every core, and compares:

  per core: the pipeline's CPU seconds per item (every process of the batch,
            user + system) against qlume bench's ns/frame x the item's frames
            (the plug-in's own render cost, timed on its thread);
  scaling:  items per second at --jobs J against J times the --jobs 1 rate.
  own:      what the machine allows: J copies of qlume bench at once, their
            rate against J times one copy's (wall ns/frame); the pipeline's
            scaling divided by this is the share the pipeline itself loses.

Float WAV and npy outputs are measured with the manifest but without the
loudness (--no-loudness); the FLAC encoder's and the loudness meter's costs are
reported separately, as the difference they make per item at --jobs 1.

usage: tools/benchmarks/dataset-bench.py [--qlume build/x86_64/tools/qlume/qlume]
       [--items 200] [--jobs 1,2,4,all] [--scenarios D,H] [--repeat 3]
Each figure is the median of --repeat runs (each batch run renders every item
again: no --skip-existing). Every run starts from a folder without the earlier
run's outputs (removed untimed), as a dataset is built: replacing earlier files
is a cost of its own (on ext4, renaming over a file starts the new one's
writeback: about 0.3 s for an earlier 1.2 GB npy array, in the last step of
the run): it is shown on a line of its own, as one more npy run at the most
jobs into the folder the last run left.
The machine's load is printed with the figures: timings on a busy machine are
noisy (the per-core CPU figure much less so than the wall-clock rates).
"""
import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The chord of the bench scenarios (tools/benchmarks/Scenarios.h).
CHORD = [36, 48, 55, 60, 64, 67, 71, 74]
RATE = 48000
ITEM_SECONDS = 1.0
# Seconds each copy of qlume bench renders when the plug-in's own scaling is measured.
OWN_SECONDS = 5


def heavy_settings():
    """The heavy scenario's settings, read from the benchmark's own table."""
    text = open(os.path.join(HERE, "Scenarios.h")).read()
    body = text[text.index("kHeavySettings[] = {"):]
    body = body[:body.index("};")]
    return {key: value for key, value in re.findall(r'\{"([^"]+)", "([^"]*)"\}', body)}


def bench_ns_per_frame(qlume, scenario, repeat):
    """The median of qlume bench's CPU ns per frame over repeat runs."""
    figures = []
    for _ in range(repeat):
        out = subprocess.run([qlume, "bench", "--scenario", scenario, "--seconds", "10"], capture_output=True,
                             text=True, check=True).stdout
        figures.append(float(re.search(r"([0-9.]+) ns/frame", out).group(1)))
    return statistics.median(figures)


def bench_together(qlume, scenario, copies, seconds):
    """The mean wall and CPU ns per frame of copies of qlume bench run at once."""
    procs = [subprocess.Popen([qlume, "bench", "--scenario", scenario, "--seconds", str(seconds)],
                              stdout=subprocess.PIPE, text=True) for _ in range(copies)]
    walls, cpus = [], []
    for proc in procs:
        out = proc.communicate()[0]
        if proc.returncode != 0:
            raise SystemExit(f"qlume bench failed with exit code {proc.returncode}")
        cpus.append(float(re.search(r"([0-9.]+) ns/frame", out).group(1)))
        walls.append(float(re.search(r"wall ([0-9.]+) ns/frame", out).group(1)))
    return statistics.mean(walls), statistics.mean(cpus)


def run_children(command, **kwargs):
    """Wall seconds and the CPU seconds of the command and everything it started."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, **kwargs)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def clear_outputs(folder, keep):
    """Removes what a batch run wrote into folder (all but keep), then lets the
    file system settle, so the next run writes new files as a dataset does."""
    for name in os.listdir(folder):
        if name != keep:
            os.remove(os.path.join(folder, name))
    os.sync()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", default=os.path.join(ROOT, "build/x86_64/tools/qlume/qlume"))
    parser.add_argument("--items", type=int, default=200, help="items per worker and run")
    parser.add_argument("--jobs", default="1,2,4,all")
    parser.add_argument("--scenarios", default="D,H")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each measurement; medians are shown")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    job_counts = [cores if j == "all" else int(j) for j in args.jobs.split(",")]
    frames = int(RATE * ITEM_SECONDS)
    load = os.getloadavg()
    print(f"machine: {cores} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the start")
    work = tempfile.mkdtemp(prefix=f"qlume-dataset-bench-{os.getpid()}-")
    try:
        for scenario in args.scenarios.split(","):
            ns = bench_ns_per_frame(args.qlume, scenario, args.repeat)
            plugin_ms = ns * frames * 1e-6
            fixes = []
            if scenario == "H":
                for key, value in heavy_settings().items():
                    fixes += ["--fix", f"{key}={value}"]
            print(f"\nscenario {scenario}: qlume bench {ns:.1f} ns/frame = {plugin_ms:.2f} ms of plug-in time per "
                  f"{ITEM_SECONDS:g} s item")
            # The plug-in's own scaling on this machine: J benches at once.
            own = {}
            for jobs in sorted(set(job_counts)):
                own[jobs] = statistics.median(
                    bench_together(args.qlume, scenario, jobs, OWN_SECONDS)[0] for _ in range(args.repeat))
            base = own.get(1)
            print("plug-in alone, J copies of qlume bench at once (wall ns/frame, scaling): " +
                  ", ".join(f"J={j}: {w:.1f} ({base / w * 100:.0f}%)" if base else f"J={j}: {w:.1f}"
                            for j, w in sorted(own.items())))
            print(f"{'output':<12}{'jobs':>5}{'items/s':>10}{'items/s/core':>14}{'ms/item/core':>14}"
                  f"{'vs plug-in':>12}{'scaling':>9}{'/ own':>7}")
            base_rate = {}
            per_item = {}
            replaced = {}
            for output in ("wav", "npy", "flac", "wav+lufs"):
                for jobs in job_counts if output in ("wav", "npy") else [1]:
                    count = args.items * jobs
                    folder = os.path.join(work, f"{scenario}-{output}-{jobs}")
                    os.makedirs(folder)
                    extension = "flac" if output == "flac" else "wav"
                    jobs_file = os.path.join(folder, "jobs.jsonl")
                    # Sampling is part of the pipeline: every parameter fixed, so
                    # each item is the scenario's own patch and chord.
                    sample = [args.qlume, "sample", "--count", str(count), "--only", "cutoff", "--param",
                              "cutoff=lin:4000..4000", "--length", str(ITEM_SECONDS), "-o",
                              os.path.join(folder, "{index:06}." + extension)] + fixes
                    for pitch in CHORD:
                        sample += ["--note", f"{pitch}:100:{ITEM_SECONDS:g}"]
                    with open(jobs_file, "w") as f:
                        wall_sample, cpu_sample = run_children(sample, stdout=f)
                    batch = [args.qlume, "batch", jobs_file, "--jobs", str(jobs), "-q", "--manifest",
                             os.path.join(folder, "manifest.jsonl")]
                    if output != "wav+lufs":
                        batch.append("--no-loudness")
                    if output == "npy":
                        batch += ["--pack", "npy"]
                    walls, cpus = [], []
                    for _ in range(args.repeat):
                        clear_outputs(folder, os.path.basename(jobs_file))
                        wall, cpu = run_children(batch)
                        walls.append(wall)
                        cpus.append(cpu)
                    if output == "npy" and jobs == max(job_counts):
                        replaced[scenario] = (jobs, run_children(batch)[0] - statistics.median(walls))
                    wall = statistics.median(walls) + wall_sample
                    cpu = statistics.median(cpus) + cpu_sample
                    rate = count / wall
                    ms_core = cpu / count * 1e3
                    per_item[(output, jobs)] = ms_core
                    if jobs == 1:
                        base_rate[output] = rate
                    scaling = rate / (jobs * base_rate[output]) if output in base_rate else float("nan")
                    own_scaling = own[1] / own[jobs] if 1 in own and jobs in own else float("nan")
                    print(f"{output:<12}{jobs:>5}{rate:>10.1f}{rate / jobs:>14.1f}{ms_core:>14.2f}"
                          f"{(ms_core / plugin_ms - 1) * 100:>+11.1f}%{scaling * 100:>8.0f}%"
                          f"{scaling / own_scaling * 100:>6.0f}%")
                    shutil.rmtree(folder)
            print(f"FLAC encoding: {per_item[('flac', 1)] - per_item[('wav', 1)]:+.2f} ms per item; "
                  f"loudness (EBU R128): {per_item[('wav+lufs', 1)] - per_item[('wav', 1)]:+.2f} ms per item "
                  f"(both against float WAV at --jobs 1)")
            replaced_jobs, replaced_wall = replaced[scenario]
            print(f"replacing the earlier npy array (a run into the folder of the last, --jobs {replaced_jobs}): "
                  f"{replaced_wall:+.2f} s wall per run")
        load = os.getloadavg()
        print(f"\nload average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} at the end")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
