#!/usr/bin/python3
"""A plug-in (python3-websockets) asks the service to open the sign-in page; headless Chromium,
driven over --remote-debugging-pipe, opens the address the fake xdg-open recorded, fills in the
form and submits it; the plug-in must then hear auth_changed. Then it signs out again.

Usage: signin_e2e.py <chromium> <plugin port> <token> <recorded-url file> <profile dir> <email> <password>
Prints one line per step: READY, URL <url>, PAGE <text>, AUTH <payload json>.
"""
import asyncio
import json
import os
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testutil"))
from cdp import Chromium  # noqa: E402

chromium, port, token, urlfile, profile, email, password = sys.argv[1:8]
DEADLINE = time.time() + 120


def browser_sign_in(url):
    with Chromium(chromium, profile, DEADLINE) as b:
        session = b.open(url)
        while b.evaluate(session, "document.readyState==='complete'&&!!document.querySelector('form')") is not True:
            assert time.time() < DEADLINE, "page did not load"
            time.sleep(0.1)
        fill = ("(function(){var f=document.querySelector('form');f.email.value=%s;f.password.value=%s;"
                "f.querySelector('button').click();return true;})()") % (json.dumps(email), json.dumps(password))
        b.evaluate(session, fill)
        while True:
            assert time.time() < DEADLINE, "no answer page"
            text = b.evaluate(session, "document.readyState==='complete'&&!document.querySelector('form')"
                                       "?document.body.innerText:null")
            if text:
                return " ".join(text.split())
            time.sleep(0.1)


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
