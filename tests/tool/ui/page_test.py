#!/usr/bin/python3
"""The control page of `qlume play --ui` in a real browser: a private JACK
server (dummy back end), the player, headless chromium over DevTools.

Q-LUME with an effect after it: refusals (no token, a wrong Host, a foreign
Origin); a tab per plug-in; every control of its parameter's kind, in the
layout file's sections, the silent ones last and closed; a knob turned by a
drag, the wheel and the keys, a default by double-click and Delete, a value
typed in place, a switch, a segment and a stepper, all read back from the
plug-in; the second plug-in's control moved; bypass; meters while a note
sounds; MIDI learn with a controller from a JACK client of our own, and a
controller of a text-set parameter from --midi-map; a flood of moves
coalesced; the map and the token kept across a restart that the open tab
reconnects to. amsynth: its programs by name, previous and next, and
compare. The probe instrument: a learned controller is taken by the tool.
Screenshots at 1400 x 900 and 390 x 844 land in --out."""

import argparse
import base64
import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import livepage  # noqa: E402
from livepage import wait_for  # noqa: E402

CUTOFF, RESO, FMODE, DRIVE, OSC1OCT, LFOSYNC = 11, 12, 13, 15, 1, 29
SHIFT = 8  # the DevTools modifier bit for Shift


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def plugin_info(qlume, plugin, env=None):
    out = subprocess.run([qlume, "info", "--json", "--plugin", plugin], capture_output=True, text=True, env=env,
                         check=True).stdout
    return json.loads(out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        except livepage.websocket.WebSocketBadStatusException as error:
            refused = "403" in str(error)
        check(refused, "a WebSocket from %s is refused" % origin)


def cell(p, i):
    return ".cell[data-plugin='%d'][data-index='%d']" % (p, i)


def knob_value(browser, p, i):
    return float(browser.evaluate("+document.querySelector(\"%s .knob\").getAttribute('aria-valuenow')" % cell(p, i)))


def settles(read, want, what, tolerance=2e-3):
    """Waits for read() (a (text, normalized) pair) to reach the normalized want."""
    got = wait_for(lambda: (lambda v: v if abs(v[1] - want) < tolerance else None)(read()), what=what)
    return got


def send_midi(args, jack, *messages):
    command = [args.midi_send, "qlume-ui:midi_in"] + [str(b) for m in messages for b in m]
    result = subprocess.run(command, env=jack.env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, "the MIDI sender failed: " + result.stderr


def check_layout(browser, info):
    kinds = [p["kind"] for p in info["parameters"]]
    tabs = browser.evaluate("[...document.querySelectorAll('[role=tab]')].map(t => t.textContent)")
    check(len(tabs) == 2 and "Q-LUME" in tabs[0], "a tab per plug-in of the chain: %s" % tabs)
    drawn = browser.evaluate(
        "[...document.querySelectorAll('.cell[data-plugin=\"0\"]')].map(c => [+c.dataset.index, c.dataset.kind,"
        " c.dataset.control, c.querySelector('.control').getAttribute('role') || c.querySelector('.control').tagName,"
        " !!c.closest('.section.quiet')])")
    check(len(drawn) == 145, "145 controls drawn for Q-LUME (%d)" % len(drawn))
    roles = {"knob": "slider", "toggle": "switch", "segments": "radiogroup", "menu": "SELECT", "stepper": "group"}
    allowed = {"float": {"knob"}, "bool": {"toggle"}, "choice": {"segments", "menu"}, "int": {"stepper", "knob"}}
    for index, kind, control, role, quiet in drawn:
        assert kind == kinds[index], "control %d is a %s, the plug-in says %s" % (index, kind, kinds[index])
        assert control in allowed[kind], "control %d (%s) is drawn as %s" % (index, kind, control)
        assert role == roles[control], "control %d (%s) has the role %s" % (index, control, role)
        silent = 64 <= index <= 124 or 128 <= index <= 144
        assert quiet == silent, "control %d is %sin the silent section" % (index, "" if quiet else "not ")
    check(True, "every control is of its parameter's kind; 64-124 and 128-144 are in the silent section")
    sections = browser.evaluate("[...document.querySelectorAll('#panel-0 details.section')]"
                                ".map(s => [s.querySelector('summary').textContent, s.open, s.classList.contains('quiet')])")
    check(sections[-1][2] and not sections[-1][1] and all(open_ and not quiet for _, open_, quiet in sections[:-1]),
          "%d sections from the layout file, the silent one last and closed" % len(sections))
    texts = browser.evaluate("document.querySelectorAll('#panel-0 .cell[data-control=knob] .value').length")
    check(texts == browser.evaluate("document.querySelectorAll('#panel-0 .knob').length"),
          "each knob shows its value once, as an editable text")


def turn_knobs(browser, player):
    browser.scroll_to(cell(0, CUTOFF))
    _, before = player.get("cutoff")
    left, top, width, height = browser.centre(cell(0, CUTOFF) + " .knob")
    x, y = left + width / 2, top + height / 2
    browser.mouse("mousePressed", x, y)
    for step in range(1, 7):
        browser.mouse("mouseMoved", x, y + 10 * step)
    browser.mouse("mouseReleased", x, y + 60, buttons=0)
    display, after = settles(lambda: player.get("cutoff"), before - 0.3, "the dragged cutoff to reach the plug-in")
    check(True, "a 60-pixel drag down turned the cutoff down by 30 %% (%.3f -> %.3f)" % (before, after))
    wait_for(lambda: browser.evaluate("document.querySelector(\"%s .value\").value" % cell(0, CUTOFF))
             == display + " Hz", what="the cutoff's text " + display)
    check(True, "the knob shows the plug-in's display text once: %s Hz" % display)

    _, before = player.get("reso")
    for _ in range(3):
        browser.wheel(cell(0, RESO) + " .knob", -100)
    _, after = settles(lambda: player.get("reso"), before + 0.03, "the wheel's move of the resonance")
    check(True, "three wheel notches up moved the resonance by 3 %% (%.3f -> %.3f)" % (before, after))

    browser.evaluate("document.querySelector(\"%s .knob\").focus()" % cell(0, DRIVE))
    _, before = player.get("drive")
    for _ in range(5):
        browser.key("ArrowUp")
    browser.key("PageUp")
    browser.key("ArrowDown", SHIFT)
    settles(lambda: player.get("drive"), before + 0.05 + 0.1 - 0.001, "the keys' moves of the drive")
    check(True, "arrow keys (1 %), Page Up (10 %) and Shift+arrow (0.1 %) move the drive knob")
    browser.key("Delete")
    wait_for(lambda: player.get("drive")[0] == "0", what="Delete to restore the drive's default")
    check(True, "Delete on a knob restores its default")

    left, top, width, height = browser.centre(cell(0, CUTOFF) + " .knob")
    for count in (1, 2):
        browser.call("Input.dispatchMouseEvent", type="mousePressed", x=left + width / 2, y=top + height / 2,
                     button="left", buttons=1, clickCount=count)
        browser.call("Input.dispatchMouseEvent", type="mouseReleased", x=left + width / 2, y=top + height / 2,
                     button="left", buttons=0, clickCount=count)
    wait_for(lambda: player.get("cutoff")[0] == "4000", what="the cutoff's default after a double-click")
    check(True, "a double-click returns the cutoff to its default, 4000 Hz")

    browser.click(cell(0, CUTOFF) + " .value")
    browser.evaluate("document.querySelector(\"%s .value\").select()" % cell(0, CUTOFF))
    browser.type_text("2500")
    browser.key("Enter")
    wait_for(lambda: player.get("cutoff")[0] == "2500", what="the typed cutoff")
    check(True, "a value typed in place of the text reaches the plug-in (2500 Hz)")

    browser.click(cell(0, FMODE) + " [role=radio]:nth-child(2)")
    wait_for(lambda: player.get("fmode")[0] == "BP", what="the filter mode segment")
    browser.click(cell(0, LFOSYNC) + " [role=switch]")
    wait_for(lambda: player.get("lfosync")[0] == "On", what="the LFO sync toggle")
    browser.click(cell(0, OSC1OCT) + " button[aria-label^=Increase]")
    wait_for(lambda: player.get("osc1oct")[0] == "1", what="the octave stepper")
    check(True, "a segment, a toggle and a stepper reach the plug-in (BP, On, +1)")

    player.command("set cutoff=1000")
    _, normalized = player.get("cutoff")
    wait_for(lambda: abs(knob_value(browser, 0, CUTOFF) - 100 * normalized) < 0.1, what="the knob to follow a set")
    check(True, "set cutoff=1000 on standard input turns the knob on the page")


def second_plugin_and_bypass(browser, player, jack):
    browser.click("#tab-1")
    check(browser.evaluate("document.querySelector('#panel-0').hidden && !document.querySelector('#panel-1').hidden"),
          "the second tab shows the effect's panel")
    sections = browser.evaluate("[...document.querySelectorAll('#panel-1 details.section > summary')]"
                                ".map(s => s.textContent)")
    check(sections == ["Level", "Faults"], "its sections are the VST 2 categories it declares: %s" % sections)
    _, before = player.get("2:Gain")
    for _ in range(10):
        browser.wheel(cell(1, 0) + " .knob", 100)
    settles(lambda: player.get("2:Gain"), before - 0.1, "the effect's gain to follow the wheel")
    check(True, "the chain's second plug-in's knob moved its Gain (%.2f -> %.2f)" % (before, before - 0.1))
    browser.click("#tab-0")

    # Meters while a note sounds, then the instrument bypassed: silence while the note still sounds.
    browser.scroll_to("#keyboard")
    left, top, width, height = browser.centre(".key[data-note='60']")
    browser.mouse("mousePressed", left + width / 2, top + height * 0.8)
    loud = lambda: max(browser.evaluate("[...document.querySelectorAll('.meter')].map(m => +(m.dataset.peak || 0))"))
    level = wait_for(lambda: (lambda v: v if v > 0.01 else None)(loud()), what="the meters to move")
    rms = max(browser.evaluate("[...document.querySelectorAll('.meter')].map(m => +(m.dataset.rms || 0))"))
    check(level > 0.01 and 0 < rms <= level, "the meters move while a note sounds (peak %.3f, RMS %.3f)" % (level, rms))
    dsp = browser.evaluate("+document.querySelector('#dsp').dataset.load")
    check(dsp >= 0, "the DSP load is shown beside them (%.1f %%)" % dsp)
    browser.scroll_to("#bypass-0")
    browser.click("#bypass-0")
    wait_for(lambda: browser.evaluate("document.querySelector('#bypass-0').getAttribute('aria-checked')") == "true",
             what="the bypass switch")
    wait_for(lambda: loud() == 0.0, what="a bypassed instrument to fall silent")
    check(True, "a bypassed instrument falls silent while its note is held")
    browser.click("#bypass-0")
    wait_for(lambda: loud() > 0.01, what="the instrument back from its bypass")
    check(True, "and sounds again, still holding the note, when the bypass is off")
    browser.scroll_to("#keyboard")
    browser.mouse("mouseReleased", left + width / 2, top + height * 0.8, buttons=0)


def midi_learn(browser, player, jack, args):
    browser.scroll_to(cell(0, CUTOFF))
    browser.click(cell(0, CUTOFF) + " .knob", button="right")
    wait_for(lambda: browser.evaluate("document.body.dataset.learning") == "0:%d" % CUTOFF, what="learning to start")
    check(browser.evaluate("document.querySelector(\"%s\").classList.contains('learning')" % cell(0, CUTOFF)),
          "a right-click arms MIDI learn on the cutoff and says so on the control")
    send_midi(args, jack, (0xB0, 74, 127))
    wait_for(lambda: browser.evaluate("document.querySelector(\"%s\").dataset.cc" % cell(0, CUTOFF)) == "74",
             what="the learned controller on the control")
    wait_for(lambda: player.get("cutoff")[0] == "18000", what="CC 74 to move the cutoff")
    check(True, "CC 74 from a JACK client is learned, shown on the control (CC 74) and moves the cutoff to 18000 Hz")
    send_midi(args, jack, (0xB0, 74, 0))
    wait_for(lambda: player.get("cutoff")[0] == "20", what="CC 74 at 0")
    check(True, "and keeps moving it (CC 74 = 0: 20 Hz)")
    # A controller of the map file for a parameter set only by text (the mod wheel mirror).
    send_midi(args, jack, (0xB0, 1, 64))
    wait_for(lambda: player.get("perf_mod")[0] == "64", what="CC 1 from the map file")
    check(True, "CC 1 from --midi-map moves perf_mod, a parameter set by text, to 64")


def factory_bank(browser, player, args):
    """The factory bank in the preset bar: by category, next, and a load the same as its file's."""
    index = json.load(open(os.path.join(args.bank, "index.json")))
    groups = browser.evaluate("[...document.querySelectorAll('#bank-0 optgroup')].map(g => [g.label,"
                              " [...g.querySelectorAll('option')].map(o => o.textContent)])")
    listed = [name for _, names in groups for name in names]
    check(sorted(listed) == sorted(p["name"] for p in index) and len(groups) == len({p["category"] for p in index}),
          "the factory bank's %d patches are listed in %d categories" % (len(listed), len(groups)))
    first = next(p for p in index if p["name"] == listed[0])
    browser.click("#bank-next-0")
    wait_for(lambda: browser.evaluate("document.querySelector('#bank-0').value") == "0", what="the first patch")
    shown = lambda: browser.evaluate("[...document.querySelectorAll('.cell[data-plugin=\"0\"]')]"
                                     ".map(c => c.dataset.display)")
    wait_for(lambda: player.get("cutoff")[1] >= 0, what="the patch's values")
    time.sleep(0.2)
    loaded = shown()
    browser.click("#bank-next-0")
    wait_for(lambda: browser.evaluate("document.querySelector('#bank-0').value") == "1", what="the second patch")
    browser.click("#bank-prev-0")
    wait_for(lambda: browser.evaluate("document.querySelector('#bank-0').value") == "0", what="back to the first")
    wait_for(lambda: shown() == loaded, what="the first patch again")
    player.command("set cutoff=20")
    wait_for(lambda: player.get("cutoff")[0] == "20", what="an edit of the patch")
    browser.click("#compare-0")
    wait_for(lambda: shown() == loaded, what="compare to bring the patch back")
    browser.click("#compare-0")
    wait_for(lambda: player.get("cutoff")[0] == "20", what="compare to bring the edit back")
    check(True, "previous and next step through the bank, and compare returns to the patch loaded")
    player.command("state load " + os.path.join(args.bank, first["file"]))
    wait_for(lambda: shown() == loaded, what="the patch's file to show the same values")
    check(True, "the bank loaded the first patch (%s, %s) as its program file does" % (first["name"], first["category"]))


def flood(player):
    ws = player.socket()
    moves = 10000
    for i in range(moves):
        ws.send(json.dumps({"t": "set", "i": CUTOFF, "v": (i % 997) / 997.0}))
    ws.send(json.dumps({"t": "set", "i": CUTOFF, "v": 0.25}))
    wait_for(lambda: abs(player.get("cutoff")[1] - 0.25) < 1e-4, what="the last of the flood to win")
    while True:
        message = json.loads(ws.recv())
        if message.get("type") == "status" and message["movesReceived"] >= moves + 1:
            break
    ws.close()
    check(message["movesForwarded"] * 5 < message["movesReceived"],
          "the flood coalesced: %d moves received, %d handed on" % (message["movesReceived"],
                                                                    message["movesForwarded"]))
    check(message["dropped"] == 0, "the player's queue never overflowed")


def test_qlume(args, jack, out, folder):
    info = plugin_info(args.qlume, args.plugin)
    token_file = os.path.join(folder, "token")
    map_file = os.path.join(folder, "map.json")
    with open(map_file, "w") as f:
        json.dump({"controllers": [{"channel": 1, "cc": 1, "plugin": 1, "parameter": "perf_mod"}]}, f)
    port = free_port()
    play_args = ["--plugin", args.plugin, "--plugin", args.effect, "--ui-port", str(port),
                 "--ui-token-file", token_file, "--midi-map", map_file]
    player = livepage.Player(args.qlume, jack, args=play_args)
    browser = None
    try:
        expect_refusals(player)
        mode = stat.S_IMODE(os.stat(token_file).st_mode)
        check(mode == 0o600 and open(token_file).read().strip() == player.token,
              "--ui-token-file made the token file with mode %o" % mode)
        browser = livepage.Browser(1400, 900)
        browser.open(player.address)
        check_layout(browser, info)
        browser.screenshot(os.path.join(out, "qlume-page.png"))
        turn_knobs(browser, player)
        factory_bank(browser, player, args)
        second_plugin_and_bypass(browser, player, jack)
        midi_learn(browser, player, jack, args)
        flood(player)
        heap = player.ask("status", r"heap calls in the audio thread (\d+)").group(1)
        check(heap == "0", "no heap call in the audio thread through bypass, meters, learned controllers and the flood")

        # The same state out and back in through the preset bar.
        saved = browser.evaluate(
            "fetch(document.querySelector('#save-0').href).then(r => r.arrayBuffer()).then(b =>"
            " btoa(String.fromCharCode(...new Uint8Array(b))))")
        state = base64.b64decode(saved)
        check(state[:4] == b"CcnK", "Save state downloads a program file (%d bytes)" % len(state))
        path = os.path.join(folder, "saved.fxp")
        with open(path, "wb") as file:
            file.write(state)
        player.command("set cutoff=500")
        wait_for(lambda: player.get("cutoff")[0] == "500", what="set cutoff=500")
        browser.set_files("#load-0", [path])
        wait_for(lambda: abs(player.get("cutoff")[1] - 0.25) < 1e-4, what="the uploaded state to be loaded")
        check(True, "Load state uploads it back")

        # Panic on the page releases a note held elsewhere (here: the prompt's).
        player.command("note 64")
        wait_for(lambda: player.ask("status", r"notes (\d+)").group(1) == "1", what="the prompt's note")
        browser.evaluate("document.getElementById('panic').click()")
        wait_for(lambda: player.ask("status", r"notes (\d+)").group(1) == "0", what="the panic")
        check(True, "Panic on the page released the note the prompt held")

        # A restart on the same port with the same token file: the open tab reconnects.
        player.stop()
        wait_for(lambda: browser.evaluate("document.body.dataset.ready") == "", what="the page to see the player go")
        saved_map = json.load(open(map_file))["controllers"]
        kept = sorted((c["cc"], c["parameter"]) for c in saved_map)
        check(kept == [(1, "perf_mod"), (74, "cutoff")], "the MIDI map was saved on exit: %s" % kept)
        player = livepage.Player(args.qlume, jack, args=play_args)
        check(player.port == port, "the restarted player serves the same port")
        wait_for(lambda: browser.evaluate("document.body.dataset.ready") == "1", what="the open tab to reconnect")
        wait_for(lambda: browser.evaluate("document.querySelector(\"%s\").dataset.cc" % cell(0, CUTOFF)) == "74",
                 what="the loaded map on the page")
        check(True, "the tab left open reconnected with the kept token and shows the kept map")

        browser.size(390, 844, mobile=True)
        browser.open(player.address)
        browser.screenshot(os.path.join(out, "qlume-phone.png"))
        keys = browser.evaluate("document.querySelectorAll('.key').length")
        check(keys == 13, "on a phone the keyboard shows one octave at a time (%d keys)" % keys)
        width = browser.evaluate("document.documentElement.scrollWidth")
        check(width <= 390, "nothing is wider than the phone's screen (%d px)" % width)
        knob = browser.evaluate("document.querySelector('.knob').getBoundingClientRect().width")
        check(knob >= 48, "knobs are large enough for a finger (%d px)" % knob)
    finally:
        if browser:
            browser.close()
        code = player.stop()
    check(code == 0, "qlume play ended cleanly")


def test_amsynth(args, jack, out):
    if not os.path.exists(args.amsynth):
        raise AssertionError("amsynth is not installed (%s): apt-get install amsynth" % args.amsynth)
    with tempfile.TemporaryDirectory() as home:
        env = {"HOME": home}
        info = plugin_info(args.qlume, args.amsynth, dict(os.environ, HOME=home))
        player = livepage.Player(args.qlume, jack, plugin=args.amsynth, extra_env=env)
        browser = None
        try:
            browser = livepage.Browser(1400, 900)
            browser.open(player.address)
            drawn = browser.evaluate("document.querySelectorAll('.cell').length")
            check(drawn == len(info["parameters"]), "amsynth's %d parameters drawn from its VST 2 names" % drawn)
            first = info["parameters"][0]
            name = browser.evaluate("document.querySelector(\"%s .name\").textContent" % cell(0, 0))
            check(name == first["name"], "with their names (%s)" % name)
            browser.screenshot(os.path.join(out, "amsynth-page.png"))
            options = browser.evaluate("[...document.querySelector('#program-0').options].map(o => o.textContent)")
            named = ["%d: %s" % (k, name) for k, name in enumerate(info["programs"])]
            check(options == named and len(options) > 2 and named[0] != "0: ",
                  "its %d programs are in the menu by name (%s ...), numbered from 0 as qlume info numbers them"
                  % (len(options), options[0]))
            browser.click("#program-next-0")
            wait_for(lambda: browser.evaluate("document.querySelector('#program-0').value") == "1", what="program 1")
            browser.click("#program-next-0")
            wait_for(lambda: browser.evaluate("document.querySelector('#program-0').value") == "2", what="program 2")
            browser.click("#program-prev-0")
            wait_for(lambda: browser.evaluate("document.querySelector('#program-0').value") == "1",
                     what="program 1 again")
            check(True, "next, next and previous select programs 1, 2 and 1")

            # Compare: an edit, the preset, the edit again, by parameter writes.
            preset = player.get("0")[1]
            for _ in range(20):
                browser.wheel(cell(0, 0) + " .knob", 100 if preset > 0.5 else -100)
            edited = preset - 0.2 if preset > 0.5 else preset + 0.2
            settles(lambda: player.get("0"), edited, "the edit of parameter 0")
            browser.click("#compare-0")
            settles(lambda: player.get("0"), preset, "compare to bring the preset back")
            wait_for(lambda: browser.evaluate("document.querySelector('#compare-0').getAttribute('aria-pressed')")
                     == "true", what="the compare button to show the preset is heard")
            check(True, "Compare plays the program as loaded (%.3f)" % preset)
            browser.click("#compare-0")
            settles(lambda: player.get("0"), edited, "compare to bring the edit back")
            check(True, "and Compare again the edited sound (%.3f)" % edited)
        finally:
            if browser:
                browser.close()
            player.stop()


def test_taken_controllers(args, jack, folder):
    """A learned controller is the tool's: the probe instrument logs what reaches it."""
    log = os.path.join(folder, "probe.log")
    map_file = os.path.join(folder, "probe-map.json")
    with open(map_file, "w") as f:
        json.dump({"controllers": [{"channel": 2, "cc": 74, "plugin": 1, "parameter": "Level"}]}, f)
    player = livepage.Player(args.qlume, jack, plugin=args.probe, extra_env={"QLUME_PROBE_LOG": log},
                             args=["--midi-map", map_file])
    try:
        send_midi(args, jack, (0xB1, 74, 0), (0xB1, 75, 5), (0xB0, 74, 9))
        settles(lambda: player.get("Level"), 0.0, "CC 74 on channel 2 to move the probe's Level")
    finally:
        player.stop()
    events = [line.split()[2:] for line in open(log) if line.startswith("event ")]
    check(["177", "74", "0"] not in events and ["177", "75", "5"] in events and ["176", "74", "9"] in events,
          "the mapped controller (CC 74, channel 2) does not reach the plug-in; CC 75 and CC 74 on channel 1 do")
    written = json.load(open(map_file))["controllers"]
    check(written == [{"channel": 2, "cc": 74, "plugin": 1, "parameter": 0, "name": "Level"}],
          "the map is written back on exit, by index for a plug-in without ids: %s" % written)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--effect", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--midi-send", required=True)
    parser.add_argument("--bank", required=True, help="the factory bank built beside the tool")
    parser.add_argument("--amsynth", default="/usr/lib/vst/amsynth_vst.so")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jack = livepage.JackServer()
    try:
        with tempfile.TemporaryDirectory(prefix="qlume-page-test-%d-" % os.getpid()) as folder:
            test_qlume(args, jack, args.out, folder)
            test_taken_controllers(args, jack, folder)
        test_amsynth(args, jack, args.out)
    finally:
        jack.stop()
    print("all page checks passed; screenshots in", args.out)


if __name__ == "__main__":
    main()
