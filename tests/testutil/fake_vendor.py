#!/usr/bin/python3
"""Stand-in for the vendor's account API and the signaling host's log endpoint, on loopback.

Usage: fake_vendor.py PORTFILE RECORDFILE [--tls CERT KEY]

Binds 127.0.0.1 port 0, writes the port to PORTFILE, appends one JSON line per request to
RECORDFILE (method, path, query, headers, body length, body unless large). The sign-in answer is
chosen by the e-mail's local part; an e-mail or bearer token "errno:JSON" is answered with that
JSON as "errno" (for answers of the wrong type); paths under /to-localhost/ and /to-http/ answer
307 to the same path on https://localhost or http://127.0.0.1 (for the redirect rules).

It is also an object store for relay uploads: a PUT to /oss/MODE/KEY keeps the body in
RECORDFILE.putN (named in the record as "bodyFile") and answers by MODE: "ok" 200, "403" and
"500" with a long error body, "stall" never (it holds the connection for a minute).
"""
import http.server
import itertools
import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

PORTFILE, RECORDFILE = sys.argv[1], sys.argv[2]
TLS = sys.argv[3:6] if len(sys.argv) >= 6 and sys.argv[3] == "--tls" else None
APPINFO = {"update": 1, "version": "4.1.0", "url": "https://example.invalid/dl",
           "description_zh": "更新", "description_en": "fixes"}
PUTS = itertools.count(1)
RECORD_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        u = urllib.parse.urlsplit(self.path)
        rec = {"method": "POST", "path": u.path, "query": u.query, "host": self.headers.get("Host", ""),
               "authorization": self.headers.get("Authorization", ""),
               "contentType": self.headers.get("Content-Type", ""), "accept": self.headers.get("Accept", ""),
               "bodyLen": len(body)}
        if len(body) <= 65536:
            rec["body"] = body.decode("utf-8", "replace")
        with open(RECORDFILE, "a") as f:
            f.write(json.dumps(rec) + "\n")

        port = self.server.server_address[1]
        for prefix, target in (("/to-localhost/", "https://localhost:%d/" % port),
                               ("/to-http/", "http://127.0.0.1:%d/" % port)):
            if u.path.startswith(prefix):
                self.send_response(307)
                self.send_header("Location", target + u.path[len(prefix):] + "?" + u.query)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        path = u.path
        bearer = self.headers.get("Authorization", "")
        if bearer.startswith("Bearer errno:") and not path.endswith("/logs"):
            extra = {"updateInfo": APPINFO} if path.endswith("/client/app-info") else {}
            return self.answer(200, dict({"errno": json.loads(bearer[len("Bearer errno:"):])}, **extra))
        if path.endswith("/logs"):
            token = urllib.parse.parse_qs(u.query).get("token", [""])[0]
            if token == "reject":
                return self.answer(403, b"  forbidden  \n", "text/plain")
            if token == "nonjson":
                return self.answer(200, b"stored somewhere", "text/plain")
            return self.answer(200, {"stored": "logs/%d.txt" % len(body)})
        if path.endswith("/client/login"):
            return self.login(json.loads(body or b"{}"))
        if path.endswith("/client/logout"):
            return self.answer(200, {"errno": 0})
        if path.endswith("/client/app-info"):
            if self.headers.get("Authorization", "") == "Bearer expired-token":
                return self.answer(200, {"errno": 401})
            return self.answer(200, {"errno": 0, "updateInfo": APPINFO})
        self.answer(404, {"errno": 404})

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        u = urllib.parse.urlsplit(self.path)
        with RECORD_LOCK:
            name = "%s.put%d" % (RECORDFILE, next(PUTS))
            with open(name, "wb") as f:
                f.write(body)
            rec = {"method": "PUT", "path": u.path, "query": u.query,
                   "contentType": self.headers.get("Content-Type", ""), "bodyLen": len(body), "bodyFile": name}
            with open(RECORDFILE, "a") as f:
                f.write(json.dumps(rec) + "\n")
        mode = u.path.split("/")[2] if u.path.startswith("/oss/") and u.path.count("/") >= 3 else ""
        if mode == "ok":
            return self.answer(200, b"", "text/plain")
        if mode in ("403", "500"):
            return self.answer(int(mode), b"<Error><Code>Refused</Code>" + b"." * 2000 + b"</Error>", "text/xml")
        if mode == "stall":
            time.sleep(60)
            return
        self.answer(404, {"errno": 404})

    def login(self, req):
        user = req.get("email", "").split("@")[0]
        if user.startswith("errno:"):
            return self.answer(200, {"errno": json.loads(user[len("errno:"):]), "access_token": "tok-e"})
        if user == "ok":
            return self.answer(200, {"errno": 0, "uid": 10086, "name": "Ok User",
                                     "access_token": "tok-" + req.get("password", "")})
        if user == "struid":
            return self.answer(200, {"errno": 0, "uid": "u-7", "email": "server@example.com",
                                     "access_token": "tok-s"})
        if user == "unverified":
            return self.answer(200, {"errno": 21, "info": "ignored"})
        if user == "expired":
            return self.answer(401, {"errno": 0, "access_token": "never"})
        if user == "five00":
            return self.answer(500, {"errno": 0, "uid": 5, "access_token": "tok-500"})
        if user == "wrong":
            return self.answer(200, {"errno": 3, "info": "", "message": ""})
        if user == "said":
            return self.answer(200, {"errno": 3, "info": "", "message": "Password <b>wrong</b> & 'locked'"})
        if user == "notoken":
            return self.answer(200, {"errno": 0, "info": "try later"})
        if user == "big":
            return self.answer(200, b"{" + b" " * (2 << 20) + b"}")
        if user == "nonjson":
            return self.answer(502, b"  <html>bad gateway</html>\n", "text/html")
        if user == "slow":
            time.sleep(3)
            return self.answer(200, {"errno": 0, "access_token": "late"})
        return self.answer(200, {"errno": 7, "info": "no such account"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
if TLS:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(TLS[1], TLS[2])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(PORTFILE + ".tmp", PORTFILE)
srv.serve_forever()
