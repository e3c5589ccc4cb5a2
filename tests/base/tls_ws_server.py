#!/usr/bin/python3
"""A WebSocket server over TLS on loopback for the dial tests.

Makes a CA and a server certificate for the names given (--san, openssl's subjectAltName form)
in --dir (ca.pem is what a client must trust), listens on 127.0.0.1 on a free port, writes the
port to --dir/port once it listens, echoes every message, and appends each request's path with
its query to --dir/paths.
"""
import argparse
import asyncio
import os
import ssl
import subprocess

import websockets


def make_certs(d, san):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
        "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-keyout", f"{d}/server.key",
        "-out", f"{d}/server.csr")
    with open(f"{d}/ext", "w") as f:
        f.write(f"subjectAltName={san}\n")
    run("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext", "-out", f"{d}/server.pem")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--san", default="DNS:localhost")
    args = ap.parse_args()
    make_certs(args.dir, args.san)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{args.dir}/server.pem", f"{args.dir}/server.key")

    async def echo(ws, path=None):
        with open(f"{args.dir}/paths", "a") as f:
            f.write(ws.path + "\n")
        async for msg in ws:
            await ws.send(msg)

    async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx) as server:
        port = server.sockets[0].getsockname()[1]
        tmp = f"{args.dir}/port.tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, f"{args.dir}/port")
        await asyncio.Future()


asyncio.run(main())
