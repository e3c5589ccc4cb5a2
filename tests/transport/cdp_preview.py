# Opens the preview page in headless Chromium (driven over --remote-debugging-pipe) and reports
# its status text and the number of frames it has drawn; once `frames` frames are drawn, prints
# the canvas as a base64 PNG and exits. With "each", the canvas is printed after every frame
# count it was seen at, right after that count's STATUS line.
# Usage: cdp_preview.py <chromium> <page url> <profile folder> <frames> [each]
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

chromium, url, profile, want = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
each = sys.argv[5:] == ["each"]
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
    printed = 0  # the frame count whose canvas was printed last
    while True:
        assert time.time() < deadline, "timed out"
        # One evaluation reads the count and the canvas together, so no frame lands in between.
        expr = ("(function(){var c=document.getElementById('canvas'),f=+c.getAttribute('data-frames');"
                "return JSON.stringify([document.getElementById('status').textContent,c.getAttribute('data-frames'),"
                "f>=%d||(%s&&f>0&&f!==%d)?c.toDataURL('image/png'):null]);})()"
                % (want, "true" if each else "false", printed))
        r = call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        value = r.get("result", {}).get("value")
        if value:
            status, frames, canvas = json.loads(value)
            line = "STATUS %s FRAMES %s" % (status, frames)
            if line != last:
                print(line, flush=True)
                last = line
            if canvas:
                print("PNG " + canvas.split(",", 1)[1], flush=True)
                printed = int(frames)
                if printed >= want:
                    break
        time.sleep(0.1)
finally:
    proc.kill()
    proc.wait()
