#!/usr/bin/python3
# A stand-in for the installed service: writes its pid, waits FAKE_BIND_DELAY seconds ("never":
# does not bind), then listens on the port in the data folder's helper.port, for at most 30 s.
import os, socket, sys, time
data = os.path.join(os.environ["APPDATA"], "Ovelis")
with open(os.path.join(data, "fake-service.pids"), "a") as f:
    f.write("%d\n" % os.getpid())
delay = os.environ.get("FAKE_BIND_DELAY", "0")
if delay == "never":
    time.sleep(30)
    sys.exit(0)
time.sleep(float(delay))
port = int(open(os.path.join(data, "helper.port")).read().strip())
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
s.settimeout(30)
try:
    while True:
        c, _ = s.accept()
        c.close()
except OSError:
    pass
