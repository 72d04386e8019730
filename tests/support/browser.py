"""A small client of a headless browser's DevTools protocol, over the pipe
the browser opens with --remote-debugging-pipe (it reads commands on fd 3
and writes replies and events on fd 4, each message JSON ended by a NUL).

Enough to load a page, run script in it, watch its requests and take a
screenshot; nothing here talks to a network.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CANDIDATES = ("chromium", "chromium-browser")


def find_browser():
    """The path of the Chromium browser (KIVRA_CHROMIUM, else on PATH), or None."""
    env = os.environ.get("KIVRA_CHROMIUM")
    if env:
        return env if os.access(env, os.X_OK) else None
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


class BrowserError(RuntimeError):
    pass


class Browser:
    def __init__(self, path, width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix="kivra-browser-")
        to_r, self._to_w = os.pipe()
        self._from_r, from_w = os.pipe()
        # The child's ends move above 4 first, so that putting them on 3
        # and 4 cannot overwrite one with the other.
        to_r, from_w = (self._high(fd) for fd in (to_r, from_w))
        args = [path, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--remote-debugging-pipe",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--mute-audio", f"--user-data-dir={self.profile}",
                f"--window-size={width},{height}", "about:blank"]
        # The browser wants the pipe on fds 3 and 4; bash puts it there (a
        # POSIX sh may not redirect from fds above 9).
        # Nothing of a sanitizer or debug run's preloads is meant for the browser.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_", "LSAN_", "PYTHONMALLOC"))}
        # The browser's own messages go to a file, for when it fails to start.
        self._log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["bash", "-c", f'exec "$0" "$@" 3<&{to_r} 4>&{from_w} {to_r}<&- {from_w}>&-', *args],
            pass_fds=(to_r, from_w), stdin=subprocess.DEVNULL, env=env,
            stdout=subprocess.DEVNULL, stderr=self._log)
        os.close(to_r)
        os.close(from_w)
        self._buf = b""
        self._next = 0
        self.events = []
        self.session = None
        self.width, self.height = width, height

    def log_tail(self, size=2000):
        self._log.seek(0)
        return self._log.read()[-size:].decode("utf-8", "replace")

    @staticmethod
    def _high(fd):
        high = fcntl.fcntl(fd, fcntl.F_DUPFD, 10)
        os.close(fd)
        return high

    # -------------------------------------------------------------- protocol
    def _read_message(self, deadline):
        while b"\0" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from the browser in time")
            ready, _, _ = select.select([self._from_r], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_r, 1 << 20)
            if not chunk:
                raise BrowserError("the browser closed its pipe: " + self.log_tail())
            self._buf += chunk
        raw, self._buf = self._buf.split(b"\0", 1)
        return json.loads(raw)

    def send(self, method, params=None, session=True, timeout=30):
        self._next += 1
        msg = {"id": self._next, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self._to_w, json.dumps(msg).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self._next:
                if "error" in reply:
                    raise BrowserError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append(reply)

    def wait_event(self, method, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for i, ev in enumerate(self.events):
                if ev["method"] == method:
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    # ----------------------------------------------------------------- pages
    def open(self, url, timeout=30, width=None, height=None):
        """Loads ``url`` in a new tab and waits for its load event."""
        if self.session is None:
            target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
            self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                     session=False)["sessionId"]
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width or self.width, "height": height or self.height,
                   "deviceScaleFactor": 1, "mobile": False})
        self.send("Network.enable")
        self.send("Runtime.enable")
        self.send("Page.enable")
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", timeout)

    def requests(self):
        """URLs the page asked for so far (its own document included)."""
        self.eval("0")  # collect the events that came before
        return [ev["params"]["request"]["url"] for ev in self.events
                if ev["method"] == "Network.requestWillBeSent"]

    def script_errors(self):
        """Uncaught exceptions of the page's script so far."""
        self.eval("0")
        return [ev["params"]["exceptionDetails"] for ev in self.events
                if ev["method"] == "Runtime.exceptionThrown"]

    def eval(self, expression, timeout=30):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            raise BrowserError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_w, self._from_r):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
