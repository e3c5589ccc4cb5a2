#!/usr/bin/python3
"""Browses _ovelis._tcp and prints one JSON line each time an instance's resolved record changes.

Usage: browse_ovelis.py SECONDS. Runs inside the test's network namespace only.
"""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

TYPE = "_ovelis._tcp.local."


def txt_entries(raw):
    out, i = [], 0
    while raw and i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def main():
    limit = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc, type_, name):
            names.add(name)

        def update_service(self, zc, type_, name):
            names.add(name)

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, TYPE, Listener())
    print(json.dumps({"event": "ready"}), flush=True)
    last = {}
    end = time.monotonic() + limit
    while time.monotonic() < end:
        for name in list(names):
            info = ServiceInfo(TYPE, name)
            if not info.load_from_cache(zc):
                info.request(zc, 300)
            if info.port is None:
                continue
            rec = {"event": "resolved", "name": name, "port": info.port, "server": info.server,
                   "addresses": info.parsed_addresses(), "txt": txt_entries(info.text)}
            key = json.dumps(rec, sort_keys=True)
            if last.get(name) != key:
                last[name] = key
                print(json.dumps(rec), flush=True)
        time.sleep(0.05)
    zc.close()


if __name__ == "__main__":
    main()
