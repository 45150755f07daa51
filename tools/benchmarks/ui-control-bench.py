#!/usr/bin/python3
"""Benchmark (not a test) of the control page's path into qlume play: a
client sends 10,000 control messages a second (moves of eight parameters in
turn) over the page's WebSocket for 30 s while four notes are held, on a
private JACK server with the dummy back end. Reports the xruns of the run,
what the server coalesced, and the time from a move of the cutoff to its
new value in the plug-in, that is after the audio thread took it from the
queue at a period start (read back with the prompt's get, whose own round
trip is reported alongside).

usage: tools/benchmarks/ui-control-bench.py [--qlume build/x86_64/tools/qlume/qlume]
           [--plugin build/x86_64/host/qlume-x86_64.so] [--rate 10000] [--seconds 30] [--period 256]"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tool", "ui"))
import livepage  # noqa: E402

CUTOFF = 11
FLOODED = [12, 14, 15, 16, 19, 23, 26, 37]  # reso, envamt, drive, keytrk, fsus, sus, velsens, morph


def xruns(player):
    return int(player.ask("status", r"xruns (\d+)").group(1))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", default=os.path.join(root, "build/x86_64/tools/qlume/qlume"))
    parser.add_argument("--plugin", default=os.path.join(root, "build/x86_64/host/qlume-x86_64.so"))
    parser.add_argument("--rate", type=int, default=10000, help="control messages a second")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--period", type=int, default=256)
    args = parser.parse_args()

    jack = livepage.JackServer(period=args.period)
    player = livepage.Player(args.qlume, jack, plugin=args.plugin)
    try:
        chord = player.socket()
        for note in (48, 55, 60, 64):
            chord.send(json.dumps({"t": "note", "n": note, "v": 100}))
        time.sleep(1.0)
        before = xruns(player)

        stop = threading.Event()
        sent = [0]

        def flood():
            ws = player.socket()
            batch = max(1, args.rate // 100)  # one batch every 10 ms
            start = time.monotonic()
            k = 0
            while not stop.is_set():
                for _ in range(batch):
                    ws.send(json.dumps({"t": "set", "i": FLOODED[k % len(FLOODED)], "v": (k % 1000) / 1000.0}))
                    k += 1
                sent[0] = k
                due = start + k / args.rate
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            ws.close()

        flooder = threading.Thread(target=flood)
        mover = player.socket()
        latencies, round_trips = [], []
        began = time.monotonic()
        flooder.start()
        step = 0
        while time.monotonic() - began < args.seconds:
            step += 1
            value = round(0.2 + 0.6 * ((step * 37) % 100) / 100.0, 4)
            t0 = time.monotonic()
            mover.send(json.dumps({"t": "set", "i": CUTOFF, "v": value}))
            while True:
                r0 = time.monotonic()
                _, normalized = player.get("cutoff")
                round_trips.append(time.monotonic() - r0)
                if abs(normalized - value) < 1e-4:
                    break
            latencies.append(time.monotonic() - t0)
            time.sleep(0.1)
        stop.set()
        flooder.join()
        elapsed = time.monotonic() - began
        after = xruns(player)
        status = None
        while status is None:  # the first status that counts every message sent
            message = json.loads(mover.recv())
            if message.get("type") == "status" and message["movesReceived"] >= sent[0] + len(latencies):
                status = message
        mover.close()
        chord.close()
    finally:
        player.stop()
        jack.stop()

    ms = lambda seconds: seconds * 1000.0  # noqa: E731
    latencies.sort()
    print("period: %d frames at 48000 Hz (%.2f ms)" % (args.period, args.period / 48.0))
    print("control messages: %d in %.1f s (%.0f a second), four notes held" % (sent[0], elapsed, sent[0] / elapsed))
    print("xruns during the run: %d" % (after - before))
    print("server: %d moves received, %d handed on to the player's queue, %d waits for a full queue; "
          "player: %d events dropped" % (status["movesReceived"], status["movesForwarded"], status["queueFull"],
                                         status["dropped"]))
    print("move of the cutoff to its value in the plug-in (%d moves): median %.1f ms, 95th percentile %.1f ms, "
          "worst %.1f ms" % (len(latencies), ms(statistics.median(latencies)),
                             ms(latencies[int(len(latencies) * 0.95) - 1]), ms(latencies[-1])))
    print("of which the read-back (prompt get) takes: median %.2f ms" % ms(statistics.median(round_trips)))


if __name__ == "__main__":
    main()
