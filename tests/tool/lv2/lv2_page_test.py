#!/usr/bin/python3
"""The control page of `qlume play --ui` for LV2 plug-ins, in headless
chromium: the hostile test plug-in's control ports become controls of their
kinds (a menu of its scale points, a switch, a stepper, sliders with the
unit), a menu choice reaches the plug-in as its scale point, and Debian's
MDA JX10 gets its presets in the program menu. Saves screenshots."""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui"))
import livepage  # noqa: E402
from livepage import wait_for  # noqa: E402


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what, flush=True)


def write_bundle(folder, binary):
    here = os.path.dirname(os.path.abspath(__file__))
    bundle = os.path.join(folder, "hostile.lv2")
    os.makedirs(bundle)
    for name in ("manifest.ttl", "plugin.ttl"):
        with open(os.path.join(here, "hostile", name + ".in")) as f:
            text = f.read()
        for key, value in (("@URI@", "urn:qlume:test:hostile"), ("@NAME@", "Hostile LV2"),
                           ("@BINARY@", "file://" + os.path.abspath(binary)), ("@EXTRA@", "")):
            text = text.replace(key, value)
        with open(os.path.join(bundle, name), "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", required=True)
    parser.add_argument("--hostile", required=True, help="the hostile LV2 plug-in's library")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jack = livepage.JackServer()
    try:
        with tempfile.TemporaryDirectory() as bundles:
            write_bundle(bundles, args.hostile)
            env = {"LV2_PATH": bundles + ":/usr/lib/lv2"}
            player = livepage.Player(args.qlume, jack, plugin="urn:qlume:test:hostile", extra_env=env)
            browser = None
            try:
                browser = livepage.Browser(1280, 900)
                browser.open(player.address)
                kinds = browser.evaluate(
                    "JSON.stringify([...document.querySelectorAll('.cell[data-plugin=\"0\"]')]"
                    ".map(e => [e.dataset.id, e.dataset.kind]))")
                check(json.loads(kinds) == [["gain", "float"], ["mode", "choice"], ["toggle", "bool"],
                                            ["steps", "int"], ["tone", "float"]],
                      "every control input drawn as a control of its kind: " + kinds)
                mode = "document.querySelector('.cell[data-plugin=\"0\"][data-id=\"mode\"]')"
                text = browser.evaluate(mode + ".textContent")
                check(all(label in text for label in ("Pass", "Tempo", "Notes", "Work")),
                      "the choice offers the scale points")
                tone = browser.evaluate("document.querySelector('.cell[data-plugin=\"0\"][data-id=\"tone\"]')"
                                        ".outerHTML")
                check("Hz" in tone, "the tone control carries its unit")
                browser.evaluate("(() => { const c = " + mode + "; const b = [...c.querySelectorAll('button, option')]"
                                 ".find(b => b.textContent.trim() === 'Work'); if (b.tagName === 'OPTION') {"
                                 " b.parentNode.value = b.value; b.parentNode.dispatchEvent(new Event('change')); }"
                                 " else b.click(); })()")
                wait_for(lambda: player.get("mode")[0] == "Work", what="the page's choice in the plug-in")
                check(True, "a choice on the page reaches the plug-in")
                browser.screenshot(os.path.join(args.out, "lv2-hostile-page.png"))
            finally:
                if browser:
                    browser.close()
                check(player.stop() == 0, "qlume play ended cleanly")

            player = livepage.Player(args.qlume, jack, plugin="MDA JX10", extra_env={"LV2_PATH": "/usr/lib/lv2"})
            browser = None
            try:
                browser = livepage.Browser(1280, 900)
                browser.open(player.address)
                programs = browser.evaluate("document.querySelector('#program-0').options.length")
                check(programs == 52, "JX10's %d presets are in the program menu" % programs)
                browser.screenshot(os.path.join(args.out, "lv2-jx10-page.png"))
            finally:
                if browser:
                    browser.close()
                player.stop()
    finally:
        jack.stop()
    print("all LV2 page checks passed; screenshots in", args.out)


if __name__ == "__main__":
    main()
