#!/usr/bin/python3
"""A scripted usbmux service for tests.

Each connection takes the next step of the script (a JSON list):
  {"reply": {...}, "format": "xml"|"binary"}   answer the request with this dictionary
  {"reply": {"Number": 0}, "splice": "127.0.0.1:PORT"}   answer, then carry the connection's
                                                   bytes to and from that TCP address
  {"badLength": N}                                 answer a header whose length field is N
  {"garbage": true}                                answer a frame that is not a property list
  {"silent": true}                                 read the request, answer nothing
The script may instead be an object from MessageType to such a list ("ListDevices": [...],
"Connect": [...]): each request then takes the next step of its own type, the last step of a
list repeating, so a client that polls can be served for as long as it runs.
Every request is logged to --log as one JSON line: the header as hex, the raw payload and the
decoded dictionary; a connection the client closed is logged as {"closed": index}.
"""
import argparse
import json
import os
import plistlib
import socket
import struct
import sys
import threading


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def frame(payload):
    return struct.pack("<IIII", 16 + len(payload), 1, 8, 1) + payload


def serve(conn, index, pick, log, lock):
    header = read_exact(conn, 16)
    if header is None:
        return
    length = struct.unpack("<I", header[:4])[0]
    payload = read_exact(conn, length - 16)
    entry = {"index": index, "header": header.hex(), "payload": payload.decode("utf-8", "replace")}
    try:
        entry["dict"] = plistlib.loads(payload)
    except Exception as e:  # the client's payload must decode; the test sees this
        entry["error"] = str(e)
    with lock:
        step = pick(entry.get("dict", {}).get("MessageType", ""))
        log.write(json.dumps(entry, default=str) + "\n")
        log.flush()
    if "badLength" in step:
        conn.sendall(struct.pack("<IIII", step["badLength"], 1, 8, 1))
    elif step.get("garbage"):
        conn.sendall(frame(b"this is not a plist"))
    elif step.get("silent"):
        pass
    else:
        fmt = plistlib.FMT_BINARY if step.get("format") == "binary" else plistlib.FMT_XML
        conn.sendall(frame(plistlib.dumps(step["reply"], fmt=fmt)))
        if "splice" in step:
            host, port = step["splice"].rsplit(":", 1)
            far = socket.create_connection((host, int(port)), timeout=10)
            far.settimeout(None)
            t = threading.Thread(target=pump, args=(far, conn), daemon=True)
            t.start()
            pump(conn, far)
            t.join(30)
            far.close()
            return
    # Wait for the client to close its end.
    try:
        while conn.recv(4096):
            pass
    except OSError:
        return
    with lock:
        log.write(json.dumps({"closed": index}) + "\n")
        log.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", help="UNIX socket path to listen on")
    ap.add_argument("--tcp-port-file", help="listen on 127.0.0.1:0 instead and write the port here")
    ap.add_argument("--script", required=True, help="JSON file: the list of steps")
    ap.add_argument("--log", required=True, help="file the requests are logged to")
    args = ap.parse_args()
    with open(args.script) as f:
        steps = json.load(f)
    if args.tcp_port_file:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.bind(("127.0.0.1", 0))
        srv.listen(16)
        tmp = args.tcp_port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(srv.getsockname()[1]))
        os.rename(tmp, args.tcp_port_file)
    else:
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        tmp = args.socket + ".tmp"
        srv.bind(tmp)
        srv.listen(16)
        os.rename(tmp, args.socket)  # the path appears only once it accepts
    log = open(args.log, "a")
    lock = threading.Lock()
    index = 0
    while True:
        conn, _ = srv.accept()
        if isinstance(steps, dict):
            def pick(kind):
                todo = steps.get(kind) or [{"silent": True}]
                return todo.pop(0) if len(todo) > 1 else todo[0]
        else:
            step = steps[index] if index < len(steps) else {"silent": True}

            def pick(kind, step=step):
                return step
        threading.Thread(target=serve, args=(conn, index, pick, log, lock), daemon=True).start()
        index += 1


if __name__ == "__main__":
    sys.exit(main())
