#!/usr/bin/python3
"""A plug-in (python3-websockets) asks the service to open the sign-in page; headless Chromium,
driven over --remote-debugging-pipe, opens the address the fake xdg-open recorded, fills in the
form and submits it; the plug-in must then hear auth_changed. Then it signs out again.

Usage: signin_e2e.py <chromium> <plugin port> <token> <recorded-url file> <profile dir> <email> <password>
Prints one line per step: READY, URL <url>, PAGE <text>, AUTH <payload json>.
"""
import asyncio
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

import websockets

chromium, port, token, urlfile, profile, email, password = sys.argv[1:8]
DEADLINE = time.time() + 120


def browser_sign_in(url):
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()

    def setup():
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)
        os.dup2(to_child_r, 3)
        os.dup2(from_child_w, 4)

    proc = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
        preexec_fn=setup, pass_fds=(3, 4), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(to_child_r)
    os.close(from_child_w)
    state = {"id": 0, "buf": b""}

    def recv():
        while b"\0" not in state["buf"]:
            chunk = os.read(from_child_r, 65536)
            if not chunk:
                raise SystemExit("chromium closed the pipe")
            state["buf"] += chunk
        msg, state["buf"] = state["buf"].split(b"\0", 1)
        return json.loads(msg)

    def call(method, params=None, session=None):
        state["id"] += 1
        msg = {"id": state["id"], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(to_child_w, json.dumps(msg).encode() + b"\0")
        while True:
            m = recv()
            if m.get("id") == state["id"]:
                if "error" in m:
                    raise SystemExit("cdp error: %s" % m["error"])
                return m["result"]

    def evaluate(session, expr):
        r = call("Runtime.evaluate", {"expression": expr, "returnByValue": True}, session)
        return r.get("result", {}).get("value")

    try:
        targets = []
        while not targets:
            targets = [t for t in call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            assert time.time() < DEADLINE
        session = call("Target.attachToTarget", {"targetId": targets[0]["targetId"], "flatten": True})["sessionId"]
        call("Page.navigate", {"url": url}, session)
        while evaluate(session, "document.readyState==='complete'&&!!document.querySelector('form')") is not True:
            assert time.time() < DEADLINE, "page did not load"
            time.sleep(0.1)
        fill = ("(function(){var f=document.querySelector('form');f.email.value=%s;f.password.value=%s;"
                "f.querySelector('button').click();return true;})()") % (json.dumps(email), json.dumps(password))
        evaluate(session, fill)
        while True:
            assert time.time() < DEADLINE, "no answer page"
            text = evaluate(session, "document.readyState==='complete'&&!document.querySelector('form')"
                                     "?document.body.innerText:null")
            if text:
                return " ".join(text.split())
            time.sleep(0.1)
    finally:
        proc.kill()
        proc.wait()


async def next_of(ws, kind):
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), max(1, DEADLINE - time.time())))
        if msg.get("type") == kind:
            return msg


async def main():
    uri = "ws://127.0.0.1:%s/plugin?tool=photoshop&token=%s&version=1.0" % (port, token)
    async with websockets.connect(uri, subprotocols=["ovelis-plugin.v1"], max_size=None) as ws:
        await next_of(ws, "hello")
        await ws.send(json.dumps({"type": "hello_ack", "payload": {"pluginVersion": "e2e", "host": {"tool": "photoshop"}}}))
        await next_of(ws, "ready")
        print("READY", flush=True)
        await ws.send(json.dumps({"type": "begin_login", "payload": {}}))
        while not (os.path.exists(urlfile) and open(urlfile).read().endswith("\n")):
            assert time.time() < DEADLINE, "xdg-open was not started"
            await asyncio.sleep(0.05)
        url = open(urlfile).read().strip()
        print("URL " + url, flush=True)
        page = await asyncio.get_running_loop().run_in_executor(None, browser_sign_in, url)
        print("PAGE " + page, flush=True)
        changed = await next_of(ws, "auth_changed")
        print("AUTH " + json.dumps(changed["payload"]), flush=True)
        # The test looks at the stored sign-in, then lets us sign out.
        while not os.path.exists(urlfile + ".logout"):
            assert time.time() < DEADLINE, "no go for logout"
            await asyncio.sleep(0.05)
        await ws.send(json.dumps({"type": "logout", "payload": {}}))
        changed = await next_of(ws, "auth_changed")
        print("AUTH " + json.dumps(changed["payload"]), flush=True)


asyncio.run(main())
