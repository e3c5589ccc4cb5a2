# Opens the preview page in headless Chromium (driven over --remote-debugging-pipe) and reports
# its status text and the number of frames it has drawn; once `frames` frames are drawn, prints
# the canvas as a base64 PNG and exits.
# Usage: cdp_preview.py <chromium> <page url> <profile folder> <frames>
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

chromium, url, profile, want = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
to_child_r, to_child_w = os.pipe()
from_child_r, from_child_w = os.pipe()


signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def setup():
    # The browser goes when this script goes, however it ends.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)
    os.dup2(to_child_r, 3)
    os.dup2(from_child_w, 4)


proc = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
     "--disable-background-networking", "--disable-component-update", "--disable-sync",
     "--user-data-dir=" + profile, "--remote-debugging-pipe", "--window-size=800,600", "about:blank"],
    preexec_fn=setup, pass_fds=(3, 4), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
    stderr=subprocess.DEVNULL)
os.close(to_child_r)
os.close(from_child_w)
next_id = 0
buffered = b""


def recv():
    global buffered
    while b"\0" not in buffered:
        chunk = os.read(from_child_r, 65536)
        if not chunk:
            raise SystemExit("chromium closed the pipe")
        buffered += chunk
    msg, buffered = buffered.split(b"\0", 1)
    return json.loads(msg)


def call(method, params=None, session=None):
    global next_id
    next_id += 1
    msg = {"id": next_id, "method": method, "params": params or {}}
    if session:
        msg["sessionId"] = session
    os.write(to_child_w, json.dumps(msg).encode() + b"\0")
    while True:
        m = recv()
        if m.get("id") == next_id:
            if "error" in m:
                raise SystemExit("cdp error: %s" % m["error"])
            return m["result"]


try:
    deadline = time.time() + 120
    targets = []
    while not targets:
        targets = [t for t in call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
        assert time.time() < deadline
    session = call("Target.attachToTarget", {"targetId": targets[0]["targetId"], "flatten": True})["sessionId"]
    call("Page.navigate", {"url": url}, session)
    last = None
    while True:
        assert time.time() < deadline, "timed out"
        r = call("Runtime.evaluate", {"expression": "JSON.stringify([document.getElementById('status').textContent,"
                                      "document.getElementById('canvas').getAttribute('data-frames')])",
                                      "returnByValue": True}, session)
        value = r.get("result", {}).get("value")
        if value:
            status, frames = json.loads(value)
            line = "STATUS %s FRAMES %s" % (status, frames)
            if line != last:
                print(line, flush=True)
                last = line
            if frames is not None and int(frames) >= want:
                r = call("Runtime.evaluate", {"expression": "document.getElementById('canvas').toDataURL('image/png')",
                                              "returnByValue": True}, session)
                data = r["result"]["value"].split(",", 1)[1]
                print("PNG " + data, flush=True)
                break
        time.sleep(0.1)
finally:
    proc.kill()
    proc.wait()
