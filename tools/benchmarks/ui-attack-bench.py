#!/usr/bin/python3
"""Benchmark (not a test) of the control page of qlume play under abuse, on a
private JACK server with the dummy back end. Three scenarios, each against a
fresh player:

  flood    four page sockets send note-on/note-off pairs as fast as they can
           for --seconds, then close: messages sent, events the player
           dropped, and the notes still held once every page has closed
           (should be 0)
  storm    --slow connections that send only the start of a request's
           headers and are reopened whenever the server drops them, plus
           --idle connections that send nothing, for --seconds; meanwhile a
           valid page request every 0.5 s: how many were served, and the
           median and worst time to load the page
  upload   --uploads connections each posting 16 MiB without the token, at
           once: the player's peak resident memory against its memory
           before, and whether a valid page still loads afterwards

usage: tools/benchmarks/ui-attack-bench.py [flood|storm|upload ...]
           [--qlume build/x86_64/tools/qlume/qlume] [--plugin build/x86_64/host/qlume-x86_64.so]
           [--seconds 10] [--slow 40] [--idle 1000] [--uploads 32]"""

import argparse
import json
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tool", "ui"))
import livepage  # noqa: E402

UPLOAD_BYTES = 16 * 1024 * 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def page_load(player, limit=30.0):
    """Seconds to fetch the page with a valid request, or None when refused or reset."""
    start = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", player.port), timeout=limit)
        sock.sendall(("GET /?token=%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" %
                      (player.token, player.host)).encode())
        reply = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            reply += chunk
        sock.close()
    except OSError as error:
        print("  a valid request failed after %.0f ms: %s" % ((time.monotonic() - start) * 1e3, error))
        return None
    if not reply.startswith(b"HTTP/1.1 200") or b"</html>" not in reply:
        print("  a valid request was answered %r" % reply[:40])
        return None
    return time.monotonic() - start


def flood(player, args):
    sent = [0] * 4
    stop = threading.Event()

    def frame(text):
        # A masked text frame, made once: the flood is as fast as the socket.
        payload = text.encode()
        mask = b"\x5a\xa5\x3c\xc3"
        return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def one(k):
        ws = player.socket()
        pairs = 500
        burst = b"".join(frame(json.dumps({"t": "note", "n": 36 + (n + 7 * k) % 48, "v": 100})) +
                         frame(json.dumps({"t": "off", "n": 36 + (n + 7 * k) % 48})) for n in range(pairs))
        n = 0
        while not stop.is_set():
            ws.sock.sendall(burst)
            n += 2 * pairs
        sent[k] = n
        ws.close()

    threads = [threading.Thread(target=one, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    time.sleep(args.seconds)
    stop.set()
    for t in threads:
        t.join()
    time.sleep(2.0)  # the closes reach the server and the releases the plug-in
    held = int(player.ask("status", r"notes (\d+)").group(1))
    dropped = int(player.ask("status", r"dropped events (\d+)").group(1))
    print("flood: %d note messages from 4 sockets in %.0f s; %d events dropped; %d notes held after every page closed"
          % (sum(sent), args.seconds, dropped, held))


def storm(player, args):
    stop = threading.Event()
    opened = [0]

    def slow():
        while not stop.is_set():
            try:
                sock = socket.create_connection(("127.0.0.1", player.port), timeout=5)
                sock.sendall(b"GET / HTTP/1.1\r\nHost: ")
                opened[0] += 1
                sock.settimeout(1.0)
                while not stop.is_set():
                    try:
                        if sock.recv(1) == b"":
                            break  # dropped by the server: open another
                    except socket.timeout:
                        continue
                sock.close()
            except OSError:
                time.sleep(0.05)

    idle = []
    for _ in range(args.idle):
        try:
            idle.append(socket.create_connection(("127.0.0.1", player.port), timeout=5))
        except OSError:
            break
    threads = [threading.Thread(target=slow) for _ in range(args.slow)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    loads, failed = [], 0
    began = time.monotonic()
    while time.monotonic() - began < args.seconds:
        took = page_load(player)
        if took is None:
            failed += 1
        else:
            loads.append(took)
        time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join()
    for sock in idle:
        sock.close()
    loads.sort()
    print("storm: %d slow connections (%d opened in all) and %d idle ones for %.0f s: %d of %d valid page requests "
          "served%s" % (args.slow, opened[0], len(idle), args.seconds, len(loads), len(loads) + failed,
                        "; load median %.0f ms, worst %.0f ms" % (statistics.median(loads) * 1e3, loads[-1] * 1e3)
                        if loads else ""))


def upload(player, args):
    before = rss_kib(player.process.pid)
    peak = [before]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(player.process.pid))
            time.sleep(0.01)

    def post():
        try:
            sock = socket.create_connection(("127.0.0.1", player.port), timeout=30)
            sock.sendall(("POST /state HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" %
                          (player.host, UPLOAD_BYTES)).encode())
            block = b"\0" * 65536
            for _ in range(UPLOAD_BYTES // len(block)):
                sock.sendall(block)
            sock.recv(4096)
            sock.close()
        except OSError:
            pass  # refused or reset early: what a server protecting itself does

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=post) for _ in range(args.uploads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(0.5)
    stop.set()
    watcher.join()
    took = page_load(player)
    print("upload: %d connections posting 16 MiB without the token: resident memory %.0f MB before, peak %.0f MB; "
          "a valid page afterwards %s" % (args.uploads, before / 1024.0, peak[0] / 1024.0,
                                          "loaded in %.0f ms" % (took * 1e3) if took is not None else "FAILED"))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    parser = argparse.ArgumentParser()
    parser.add_argument("scenarios", nargs="*", default=["flood", "storm", "upload"])
    parser.add_argument("--qlume", default=os.path.join(root, "build/x86_64/tools/qlume/qlume"))
    parser.add_argument("--plugin", default=os.path.join(root, "build/x86_64/host/qlume-x86_64.so"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--slow", type=int, default=40)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--uploads", type=int, default=32)
    args = parser.parse_args()
    scenarios = {"flood": flood, "storm": storm, "upload": upload}
    for name in args.scenarios:
        if name not in scenarios:
            parser.error("unknown scenario '%s' (flood, storm or upload)" % name)
    for name in args.scenarios:
        jack = livepage.JackServer()
        player = livepage.Player(args.qlume, jack, plugin=args.plugin)
        try:
            scenarios[name](player, args)
        finally:
            player.stop()
            jack.stop()


if __name__ == "__main__":
    main()
