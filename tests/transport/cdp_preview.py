# Opens the preview page in headless Chromium (driven over --remote-debugging-pipe) and reports
# its status text and the number of frames it has drawn; once `frames` frames are drawn, prints
# the canvas as a base64 PNG and exits. With "each", the canvas is printed after every frame
# count it was seen at, right after that count's STATUS line.
# Usage: cdp_preview.py <chromium> <page url> <profile folder> <frames> [each]
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
from cdp import Chromium  # noqa: E402

chromium, url, profile, want = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
each = sys.argv[5:] == ["each"]

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

deadline = time.time() + 120
with Chromium(chromium, profile, deadline, ["--window-size=800,600"]) as browser:
    session = browser.open(url)
    last = None
    printed = 0  # the frame count whose canvas was printed last
    while True:
        assert time.time() < deadline, "timed out"
        # One evaluation reads the count and the canvas together, so no frame lands in between.
        expr = ("(function(){var c=document.getElementById('canvas'),f=+c.getAttribute('data-frames');"
                "return JSON.stringify([document.getElementById('status').textContent,c.getAttribute('data-frames'),"
                "f>=%d||(%s&&f>0&&f!==%d)?c.toDataURL('image/png'):null]);})()"
                % (want, "true" if each else "false", printed))
        value = browser.evaluate(session, expr)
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
