#!/usr/bin/env python3
# Readers that stop reading: COUNT clients each ask PORT for PATH (a large file) and never read the reply,
# while the page is asked for every half second; prints when the page was first refused or slow and when
# it was served again, counted from the moment the stalled clients sent their requests. Every client is
# held until SECONDS have passed. Usage: stalled_readers.py PORT COUNT PATH SECONDS
import socket
import sys
import time

from page_request import page_served

port, count, path, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
referer = "Referer: http://127.0.0.1:%d/ux/index.html\r\n" % port
stalled = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    # A small receive buffer, so that the server's send blocks soon, as a stalled browser tab's would.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n" % (path, port, referer)).encode())
    stalled.append(s)
started = time.monotonic()
print("stalled readers: %d asking for %s" % (len(stalled), path), flush=True)


first_unserved = None
served_again = None
samples = 0
while time.monotonic() - started < seconds:
    asked = time.monotonic()
    ok = page_served(port, 1.0)
    samples += 1
    if not ok and first_unserved is None:
        first_unserved = asked - started
    if ok and first_unserved is not None and served_again is None:
        served_again = asked - started
    time.sleep(0.5)
print("page requests %d" % samples)
if first_unserved is None:
    print("page served every time (within 1 s)")
else:
    print("page first not served within 1 s at %.1f s" % first_unserved)
    print("page served again at %s" % ("%.1f s" % served_again if served_again is not None else "never"))
