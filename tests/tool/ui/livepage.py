"""Pieces for driving `qlume play --ui` for real: a private JACK server with
the dummy back end, the player with its standard input, a headless chromium
driven through its DevTools protocol, and a recorder of the output ports.
Shared by the page's browser test and the control-message benchmark."""

import base64
import http.client
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request
import wave

import websocket  # Debian's python3-websocket

PATIENCE = float(os.environ.get("QLUME_PAGE_PATIENCE", "60"))  # seconds; generous, for a loaded 2-core machine


def wait_for(done, limit=PATIENCE, step=0.02, what="a condition"):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


class JackServer:
    """jackd -d dummy under a name of its own, so no user's server is touched."""

    # JACK keeps a machine-wide table of a few servers; a server that dies
    # without leaving it keeps its row until a server of the same name
    # starts. So the names come from a small pool of our own, the first one
    # not in use, and a crashed run's row is taken back by the next run.
    NAMES = ["qlume-ui-%d" % k for k in range(4)]

    def __init__(self, rate=48000, period=256):
        reasons = []
        for name in self.NAMES:
            self.name = name
            self.env = dict(os.environ, JACK_DEFAULT_SERVER=name, JACK_NO_AUDIO_RESERVATION="1",
                            JACK_NO_START_SERVER="1")
            if subprocess.run(["jack_lsp"], env=self.env, capture_output=True).returncode == 0:
                continue  # in use by another run
            self.log = tempfile.TemporaryFile()
            self.process = subprocess.Popen(
                ["jackd", "-n", name, "-t", "10000", "-d", "dummy", "-r", str(rate), "-p", str(period)],
                env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
            wait_for(lambda: self.process.poll() is not None or subprocess.run(
                ["jack_lsp"], env=self.env, capture_output=True).returncode == 0, what="the JACK server")
            if self.process.poll() is None:
                return
            self.log.seek(0)
            reasons.append(self.log.read().decode(errors="replace"))
        raise AssertionError("jackd did not start: " + "\n".join(reasons))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Player:
    """qlume play --ui with its standard input as the prompt."""

    def __init__(self, qlume, jack, plugin=None, extra_env=None, args=()):
        command = [qlume, "play", "--ui", "--name", "qlume-ui"] + list(args)
        if plugin:
            command += ["--plugin", plugin]
        env = dict(jack.env)
        env.update(extra_env or {})
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines), daemon=True).start()
        self.address_found = queue.Queue()
        threading.Thread(target=self._read_errors, daemon=True).start()
        try:
            self.address = self.address_found.get(timeout=PATIENCE)
        except queue.Empty:
            raise AssertionError("qlume play printed no page address: " + "".join(self.errors))
        match = re.match(r"http://(127\.0\.0\.1):(\d+)/\?token=([0-9a-f]+)$", self.address)
        assert match, self.address
        self.port = int(match.group(2))
        self.token = match.group(3)
        self.host = "127.0.0.1:%d" % self.port
        self.origin = "http://" + self.host

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.put(line.rstrip("\n"))

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line)
            match = re.search(r"control page at (\S+)", line)
            if match:
                self.address_found.put(match.group(1))

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def ask(self, text, pattern):
        """A prompt command and the first reply line matching pattern."""
        while not self.lines.empty():
            self.lines.get_nowait()
        self.command(text)
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.5)
            except queue.Empty:
                continue
            match = re.search(pattern, line)
            if match:
                return match
        raise AssertionError("no reply to '%s' matching %s; stderr: %s" % (text, pattern, "".join(self.errors)))

    def get(self, key):
        """(display text, normalized value) of a parameter, from the prompt's get."""
        match = self.ask("get " + key, r"^\S+ = (.*?)(?: \S+)? \(@([0-9.]+)\)$")
        return match.group(1), float(match.group(2))

    def socket(self, origin=None):
        return websocket.create_connection("ws://%s/ws?token=%s" % (self.host, self.token),
                                           origin=origin or self.origin, timeout=PATIENCE)

    def http_status(self, path, host=None, method="GET", origin=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        headers = {"Host": host or self.host}
        if origin:
            headers["Origin"] = origin
        connection.putrequest(method, path, skip_host=True)
        for k, v in headers.items():
            connection.putheader(k, v)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        response.read()
        connection.close()
        return response.status

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("quit")
                self.process.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired, OSError):
                self.process.terminate()
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        return self.process.returncode


class Recorder:
    """jack_rec on the player's outputs for a number of seconds."""

    def __init__(self, jack, ports, seconds, path):
        self.path = path
        self.process = subprocess.Popen(["jack_rec", "-f", path, "-d", str(seconds), "-b", "16"] + ports,
                                        env=jack.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Recording starts once its ports are connected.
        wait_for(lambda: self.process.poll() is not None or "jackrec:" in subprocess.run(
            ["jack_lsp", "-c"], env=jack.env, capture_output=True, text=True).stdout, what="jack_rec")

    def peak(self):
        self.process.wait(PATIENCE)
        with wave.open(self.path, "rb") as w:
            frames = w.readframes(w.getnframes())
        samples = memoryview(frames).cast("h")
        return max((abs(s) for s in samples), default=0) / 32768.0


class Browser:
    """A headless chromium with a fresh profile, driven over DevTools."""

    def __init__(self, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="qlume-ui-chromium-")
        command = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                   "--remote-debugging-port=0", "--window-size=%d,%d" % (width, height)]
        if os.geteuid() == 0:
            command.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
        command.append("about:blank")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        wait_for(lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1,
                 what="chromium's DevTools port")
        port = int(open(port_file).read().split("\n")[0])
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=PATIENCE))
        page = next(t for t in targets if t.get("type") == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=PATIENCE, suppress_origin=True)
        self.next_id = 0
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.size(width, height)

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("page script failed: %s\n%s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def set_files(self, selector, paths):
        found = self.call("Runtime.evaluate", expression="document.querySelector(%s)" % json.dumps(selector))
        self.call("DOM.setFileInputFiles", files=paths, objectId=found["result"]["objectId"])

    def size(self, width, height, mobile=False):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=2 if mobile else 1, mobile=mobile)

    def open(self, url):
        self.call("Page.navigate", url=url)
        wait_for(lambda: self.evaluate("document.body && document.body.dataset.ready === '1'"),
                 what="the page's first message")

    def mouse(self, kind, x, y, buttons=1):
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=buttons,
                  clickCount=1)

    def click(self, selector, button="left"):
        left, top, width, height = self.centre(selector)
        x, y = left + width / 2, top + height / 2
        mask = {"left": 1, "right": 2}[button]
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button=button, buttons=mask, clickCount=1)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button=button, buttons=0, clickCount=1)

    def wheel(self, selector, delta_y):
        left, top, width, height = self.centre(selector)
        self.call("Input.dispatchMouseEvent", type="mouseWheel", x=left + width / 2, y=top + height / 2,
                  deltaX=0, deltaY=delta_y)

    # DOM key names and their Windows key codes, which chromium wants too.
    KEY_CODES = {"ArrowUp": 38, "ArrowDown": 40, "ArrowLeft": 37, "ArrowRight": 39, "PageUp": 33, "PageDown": 34,
                 "Delete": 46, "Enter": 13, "Escape": 27, "Home": 36, "End": 35}

    def key(self, key, modifiers=0):
        code = self.KEY_CODES[key]
        for kind in ("rawKeyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=key, windowsVirtualKeyCode=code,
                      nativeVirtualKeyCode=code, modifiers=modifiers)

    def type_text(self, text):
        self.call("Input.insertText", text=text)

    def centre(self, selector):
        box = self.evaluate("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                            " return [r.left, r.top, r.width, r.height]; })()" % json.dumps(selector))
        return box

    def scroll_to(self, selector):
        self.evaluate("document.querySelector(%s).scrollIntoView({block: 'center'})" % json.dumps(selector))

    def screenshot(self, path, full=False):
        params = {"format": "png"}
        if full:
            metrics = self.call("Page.getLayoutMetrics")
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            params["clip"] = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", **params)["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
