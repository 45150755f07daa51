#!/usr/bin/python3
"""Refreshes the screenshots of the control page that the READMEs show
(tools/qlume/ui/control-page.png at 1400 x 900 and control-page-phone.png at
390 x 844): Q-LUME played by `qlume play --ui` on a private JACK server with
the dummy back end, a chord held so the meters show, in headless chromium.
Not a test; the page's test writes its own screenshots into the build tree.

usage: tools/qlume/ui/refresh-screenshots.py [--qlume build/x86_64/tools/qlume/qlume]
           [--plugin build/x86_64/host/qlume-x86_64.so]"""

import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, "..", "..", "..")
sys.path.insert(0, os.path.join(root, "tests", "tool", "ui"))
import livepage  # noqa: E402

# C3, E3, G3 and C4, held on the page's own keyboard through the computer keys.
CHORD = ("KeyA", "KeyD", "KeyG", "KeyK")
SETTLE_SECONDS = 0.6  # the meters and the status line catch up with the chord


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlume", default=os.path.join(root, "build/x86_64/tools/qlume/qlume"))
    parser.add_argument("--plugin", default=os.path.join(root, "build/x86_64/host/qlume-x86_64.so"))
    args = parser.parse_args()
    jack = livepage.JackServer()
    player = livepage.Player(args.qlume, jack, plugin=args.plugin)
    browser = None
    try:
        for name, width, height, mobile in (("control-page.png", 1400, 900, False),
                                            ("control-page-phone.png", 390, 844, True)):
            browser = livepage.Browser(width, height)
            browser.size(width, height, mobile=mobile)
            browser.open(player.address)
            for code in CHORD:
                browser.call("Input.dispatchKeyEvent", type="keyDown", code=code, key=code[-1].lower())
            time.sleep(SETTLE_SECONDS)
            path = os.path.join(here, name)
            browser.screenshot(path)
            browser.close()
            browser = None
            print("wrote", os.path.relpath(path, root))
    finally:
        if browser:
            browser.close()
        player.stop()
        jack.stop()


if __name__ == "__main__":
    main()
