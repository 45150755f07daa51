#!/usr/bin/python3
"""The control page of `qlume play --ui` in a real browser: a private JACK
server (dummy back end), the player, headless chromium over DevTools.

Checks: refusals (no token, a wrong Host, a foreign Origin); 145 controls of
the right kinds for Q-LUME, grouped, the silent ones marked; turning the
cutoff changes the parameter and shows the plug-in's display text; a set on
standard input moves the control on the page; a key of the on-screen
keyboard sounds on the output ports; a flood of moves from a test client is
coalesced and nothing is dropped; amsynth gets the generic page. Saves
screenshots of both pages."""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livepage  # noqa: E402
from livepage import wait_for  # noqa: E402

CUTOFF = 11


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def plugin_info(qlume, plugin, env=None):
    out = subprocess.run([qlume, "info", "--json", "--plugin", plugin], capture_output=True, text=True, env=env,
                         check=True).stdout
    return json.loads(out)


def expect_refusals(player):
    wrong = player.token[:-1] + ("1" if player.token[-1] == "0" else "0")
    cases = [
        ("the page with its token", "/?token=" + player.token, None, None, 200),
        ("no token", "/", None, None, 403),
        ("a wrong token", "/?token=" + wrong, None, None, 403),
        ("the state without a token", "/state.fxp", None, None, 403),
        ("a rebound host name", "/?token=" + player.token, "attacker.example:%d" % player.port, None, 403),
        ("localhost instead of the address", "/?token=" + player.token, "localhost:%d" % player.port, None, 403),
    ]
    for what, path, host, origin, status in cases:
        got = player.http_status(path, host=host, origin=origin)
        check(got == status, "%s: HTTP %d" % (what, got))
    got = player.http_status("/state?token=" + player.token, method="POST", origin="http://attacker.example",
                             body=b"x")
    check(got == 403, "an upload from a foreign origin: HTTP %d" % got)
    for origin in ("http://attacker.example", "http://localhost:%d" % player.port):
        try:
            player.socket(origin=origin).close()
            refused = False
        except websocket_error() as error:
            refused = "403" in str(error)
        check(refused, "a WebSocket from %s is refused" % origin)


def websocket_error():
    return livepage.websocket.WebSocketBadStatusException


def test_qlume(args, jack, out):
    info = plugin_info(args.qlume, args.plugin)
    kinds = [p["kind"] for p in info["parameters"]]
    check(len(kinds) == 145, "Q-LUME has 145 parameters")
    player = livepage.Player(args.qlume, jack, plugin=args.plugin)
    browser = None
    try:
        expect_refusals(player)
        browser = livepage.Browser(1280, 900)
        browser.size(1024, 720)
        browser.open(player.address)
        browser.screenshot(os.path.join(out, "qlume-page.png"))
        browser.size(1280, 900)
        drawn = browser.evaluate(
            "[...document.querySelectorAll('.param[data-kind]')].map(b => [+b.dataset.index, b.dataset.kind,"
            " b.querySelector('.control').tagName + ':' + (b.querySelector('.control').getAttribute('type') || '') +"
            " ':' + (b.querySelector('.control').getAttribute('role') || ''), b.classList.contains('quiet')])")
        check(len(drawn) == 145, "145 controls drawn (%d)" % len(drawn))
        control_of = {"float": "INPUT:range:", "int": "INPUT:number:", "bool": "INPUT:checkbox:switch",
                      "choice": "SELECT::"}
        for index, kind, control, quiet in drawn:
            assert kind == kinds[index], "control %d is a %s, the plug-in says %s" % (index, kind, kinds[index])
            assert control == control_of[kind], "control %d (%s) is drawn as %s" % (index, kind, control)
            silent = 64 <= index <= 124 or 128 <= index <= 144
            assert quiet == silent, "control %d is %smarked as changing nothing" % (index, "" if quiet else "not ")
        check(True, "every control is of its parameter's kind; 64-124 and 128-144 are marked silent")
        sections = browser.evaluate("[...document.querySelectorAll('details.section > summary')]"
                                    ".map(s => s.textContent)")
        check(len(sections) == 4, "four groups: %s" % sections)
        choices = browser.evaluate("document.querySelector('#p13').options.length")
        check(choices == 4, "the filter mode menu has its four choices")

        # Turning the cutoff.
        browser.scroll_to("#p11")
        left, top, width, height = browser.centre("#p11")
        y = top + height / 2
        browser.mouse("mousePressed", left + width * 0.3, y)
        for step in range(1, 11):
            browser.mouse("mouseMoved", left + width * (0.3 + 0.05 * step), y)
        browser.mouse("mouseReleased", left + width * 0.8, y, buttons=0)
        slider = browser.evaluate("+document.querySelector('#p11').value")
        check(0.6 < slider < 0.95, "the cutoff slider moved to %.3f" % slider)
        display, normalized = wait_for(lambda: (lambda v: v if abs(v[1] - slider) < 2e-3 else None)(
            player.get("cutoff")), what="the cutoff to reach the plug-in")
        check(abs(normalized - slider) < 2e-3, "the plug-in's cutoff is at %.4f" % normalized)
        shown = wait_for(lambda: (lambda t: t if t == display else None)(
            browser.evaluate("document.querySelector('.param[data-index=\"11\"] .value').value")),
            what="the page to show the plug-in's text " + display)
        check(shown == display, "the page shows the plug-in's display text %s Hz" % shown)

        # A set from standard input moves the control on the page.
        player.command("set cutoff=1000")
        wait_for(lambda: browser.evaluate("document.querySelector('.param[data-index=\"11\"] .value').value")
                 == "1000", what="the page to follow set cutoff=1000")
        _, normalized = player.get("cutoff")
        moved = wait_for(lambda: (lambda v: v if abs(v - normalized) < 1e-4 else None)(
            browser.evaluate("+document.querySelector('#p11').value")), what="the slider to follow")
        check(abs(moved - normalized) < 1e-4, "set cutoff=1000 on standard input moved the slider to %.4f" % moved)

        # A double-click returns the cutoff to its default (the press before
        # it moves the slider; the default is what stays).
        left, top, width, height = browser.centre("#p11")
        for count in (1, 2):
            browser.call("Input.dispatchMouseEvent", type="mousePressed", x=left + width * 0.2, y=top + height / 2,
                         button="left", buttons=1, clickCount=count)
            browser.call("Input.dispatchMouseEvent", type="mouseReleased", x=left + width * 0.2, y=top + height / 2,
                         button="left", buttons=0, clickCount=count)
        wait_for(lambda: player.get("cutoff")[0] == "4000", what="the cutoff's default after a double-click")
        time.sleep(0.3)
        check(player.get("cutoff")[0] == "4000", "a double-click returned the cutoff to its default, 4000 Hz")
        player.command("set cutoff=1000")
        wait_for(lambda: player.get("cutoff")[0] == "1000", what="set cutoff=1000")

        # The state as a download, then back through the page's upload button.
        with tempfile.TemporaryDirectory() as tmp:
            saved = browser.evaluate(
                "fetch(document.querySelector('#save').href).then(r => r.arrayBuffer()).then(b =>"
                " btoa(String.fromCharCode(...new Uint8Array(b))))")
            state = base64.b64decode(saved)
            check(state[:4] == b"CcnK", "Save state downloads a program file (%d bytes)" % len(state))
            path = os.path.join(tmp, "saved.fxp")
            with open(path, "wb") as file:
                file.write(state)
            player.command("set cutoff=500")
            wait_for(lambda: player.get("cutoff")[0] == "500", what="set cutoff=500")
            browser.set_files("#load", [path])
            wait_for(lambda: player.get("cutoff")[0] == "1000", what="the uploaded state to be loaded")
            wait_for(lambda: browser.evaluate(
                "document.querySelector('.param[data-index=\"11\"] .value').value") == "1000",
                what="the page to show the loaded state")
            check(True, "Load state uploads it back: the cutoff is 1000 Hz again, on the page too")

        # A key of the on-screen keyboard sounds.
        with tempfile.TemporaryDirectory() as tmp:
            browser.scroll_to("#keyboard")
            recorder = livepage.Recorder(jack, ["qlume-ui:out_1", "qlume-ui:out_2"], 5, os.path.join(tmp, "k.wav"))
            left, top, width, height = browser.centre(".key[data-note='60']")
            browser.mouse("mousePressed", left + width / 2, top + height * 0.8)
            held = wait_for(lambda: browser.evaluate(
                "document.querySelector(\".key[data-note='60']\").classList.contains('down')"), what="the key")
            time.sleep(1.0)
            browser.mouse("mouseReleased", left + width / 2, top + height * 0.8, buttons=0)
            peak = recorder.peak()
            check(held and peak > 0.01, "the on-screen C4 sounded on the outputs (peak %.3f)" % peak)

        # Panic on the page releases a note held elsewhere (here: the prompt's).
        player.command("note 64")
        wait_for(lambda: player.ask("status", r"notes (\d+)").group(1) == "1", what="the prompt's note")
        browser.evaluate("document.getElementById('panic').click()")
        wait_for(lambda: player.ask("status", r"notes (\d+)").group(1) == "0", what="the panic")
        check(True, "Panic on the page released the note the prompt held")

        # A flood of moves from a test client of our own.
        ws = player.socket()
        moves = 10000
        for i in range(moves):
            ws.send(json.dumps({"t": "set", "i": CUTOFF, "v": (i % 997) / 997.0}))
        ws.send(json.dumps({"t": "set", "i": CUTOFF, "v": 0.25}))
        wait_for(lambda: abs(player.get("cutoff")[1] - 0.25) < 1e-4, what="the last of the flood to win")
        status = None
        while True:
            message = json.loads(ws.recv())
            if message.get("type") == "status" and message["movesReceived"] >= moves + 1:
                status = message
                break
        ws.close()
        check(status["movesForwarded"] * 5 < status["movesReceived"],
              "the flood coalesced: %d moves received, %d handed on" % (status["movesReceived"],
                                                                        status["movesForwarded"]))
        check(status["dropped"] == 0, "the player's queue never overflowed")

        browser.size(390, 844, mobile=True)
        browser.open(player.address)
        browser.screenshot(os.path.join(out, "qlume-phone.png"))
    finally:
        if browser:
            browser.close()
        code = player.stop()
    check(code == 0, "qlume play ended cleanly")


def test_amsynth(args, jack, out):
    if not os.path.exists(args.amsynth):
        print("skipped: amsynth is not installed")
        return
    with tempfile.TemporaryDirectory() as home:
        env = {"HOME": home}
        info = plugin_info(args.qlume, args.amsynth, dict(os.environ, HOME=home))
        player = livepage.Player(args.qlume, jack, plugin=args.amsynth, extra_env=env)
        browser = None
        try:
            browser = livepage.Browser(1280, 900)
            browser.open(player.address)
            drawn = browser.evaluate("document.querySelectorAll('.param[data-kind]').length")
            check(drawn == len(info["parameters"]), "amsynth's %d parameters drawn from its VST 2 names" % drawn)
            first = info["parameters"][0]
            name = browser.evaluate("document.querySelector('.param[data-index=\"0\"] .name').textContent")
            check(name == first["name"], "with their names (%s)" % name)
            browser.screenshot(os.path.join(out, "amsynth-page.png"))
            programs = browser.evaluate("document.querySelector('#program').options.length")
            check(programs == len(info["programs"]) and programs > 2,
                  "its %d programs are in the menu" % programs)
            browser.evaluate("(() => { const s = document.querySelector('#program'); s.value = '2';"
                             " s.dispatchEvent(new Event('change')); })()")

            def current_program():
                ws = player.socket()
                hello = json.loads(ws.recv())
                ws.close()
                return hello["program"] == 2

            wait_for(current_program, what="program 2 to be selected")
            check(True, "the program menu selects a program")
        finally:
            if browser:
                browser.close()
            player.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--amsynth", default="/usr/lib/vst/amsynth_vst.so")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jack = livepage.JackServer()
    try:
        test_qlume(args, jack, args.out)
        test_amsynth(args, jack, args.out)
    finally:
        jack.stop()
    print("all page checks passed; screenshots in", args.out)


if __name__ == "__main__":
    main()
