# An independent viewer: Debian's python3-websockets against the LAN server.
# Usage: viewer_client.py <ws url> <sync folder>. Prints one line per step reached; waits for the
# file "go" in the sync folder (written by the test) before resuming a paused preview.
import asyncio
import json
import os
import sys
import time

import websockets


def step(name):
    print(name, flush=True)


async def next_binary(ws):
    while True:
        m = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(m, bytes):
            return m


async def sync(ws):
    await ws.send(json.dumps({"type": "ping"}))
    while True:
        m = await asyncio.wait_for(ws.recv(), 30)
        if isinstance(m, str) and json.loads(m).get("type") == "pong":
            return


async def main(url, folder):
    async with websockets.connect(url, max_size=64 << 20) as ws:
        init = json.loads(await asyncio.wait_for(ws.recv(), 30))
        assert init["type"] == "session_init", init
        assert init["payload"]["protocolVersion"] == 4, init
        await ws.send(json.dumps({"type": "session_ack", "payload": {
            "deviceName": "py", "deviceId": "py-1", "screenWidth": 390, "screenHeight": 844,
            "pixelRatio": 3, "viewMode": "fit_width", "alpha": True}}))
        step("HANDSHAKE")
        f = await next_binary(ws)
        assert f[0] == 4 and f[1] == 1, f[:2]
        await ws.send(json.dumps({"type": "frame_ack"}))
        await sync(ws)
        step("KEYFRAME")
        # The handshake's keyframe is the encoder's baseline: the next image already comes as a delta.
        f = await next_binary(ws)
        assert f[0] == 4 and f[1] == 2, f[:2]
        await ws.send(json.dumps({"type": "frame_ack"}))
        await sync(ws)
        step("SECOND")
        f = await next_binary(ws)
        assert f[0] == 4 and f[1] == 2, f[:2]
        await ws.send(json.dumps({"type": "frame_ack"}))
        await ws.send(json.dumps({"type": "pause_preview"}))
        await sync(ws)
        step("DELTA")
        deadline = time.time() + 60
        while not os.path.exists(os.path.join(folder, "go")):
            assert time.time() < deadline, "no go file"
            await asyncio.sleep(0.05)
        await ws.send(json.dumps({"type": "resume_preview"}))
        f = await next_binary(ws)
        assert f[1] == 1, f[:2]
        await ws.send(json.dumps({"type": "frame_ack"}))
        step("RESUMED")
        await ws.send(json.dumps({"type": "frame_nack"}))
        f = await next_binary(ws)
        assert f[1] == 1, f[:2]
        step("NACKED")


asyncio.run(main(sys.argv[1], sys.argv[2]))
