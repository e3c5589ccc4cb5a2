"""Headless Chromium driven over --remote-debugging-pipe, for the tests' browser scripts.

    with Chromium(binary, profile, deadline) as b:
        session = b.open(url)
        b.evaluate(session, "document.title")
"""
import ctypes
import json
import os
import signal
import subprocess
import time


class Chromium:
    def __init__(self, binary, profile, deadline, extra_args=()):
        self.deadline = deadline
        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()

        def setup():
            # The browser goes when the script goes, however it ends.
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        # Its singleton socket goes under TMPDIR, and a killed browser leaves it behind: keep it in
        # the profile, which the test removes.
        os.makedirs(profile, exist_ok=True)
        self.proc = subprocess.Popen(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", *extra_args, "about:blank"],
            preexec_fn=setup, pass_fds=(3, 4), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=profile))
        os.close(to_child_r)
        os.close(from_child_w)
        self._next_id = 0
        self._buffered = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()

    def _recv(self):
        while b"\0" not in self._buffered:
            chunk = os.read(self._from_child, 65536)
            if not chunk:
                raise SystemExit("chromium closed the pipe")
            self._buffered += chunk
        msg, self._buffered = self._buffered.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self._next_id += 1
        msg = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._to_child, json.dumps(msg).encode() + b"\0")
        while True:
            m = self._recv()
            if m.get("id") == self._next_id:
                if "error" in m:
                    raise SystemExit("cdp error: %s" % m["error"])
                return m["result"]

    def evaluate(self, session, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        return r.get("result", {}).get("value")

    def open(self, url):
        """Attaches to the first page and navigates it to url; returns the session id."""
        targets = []
        while not targets:
            targets = [t for t in self.call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            assert time.time() < self.deadline, "no page target"
        session = self.call("Target.attachToTarget", {"targetId": targets[0]["targetId"], "flatten": True})["sessionId"]
        self.call("Page.navigate", {"url": url}, session)
        return session
