#!/usr/bin/env python3
# The A/B client of websocket_ping_ab.sh: 1 000 RFC 6455 sockets open on each of two agents, then 20
# batches of 100 pings on one idle socket of each, the order of the two swapped every batch, each ping
# timed to its pong. Usage: websocket_ping_ab.py PORT_A PORT_B. Bounded: every read has a time-out.
import base64
import os
import socket
import statistics
import struct
import sys

path = "/UpdateServiceProxySkeleton/allEvents.ws"


def open_socket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n\r\n"
               % (path, port, key, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("upgrade refused")
        head += chunk
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def client_frame(opcode, payload):
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked


def read_frame(s):
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise RuntimeError("closed")
            data += chunk
        return data
    first, second = exactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", exactly(2))[0]
    return first & 0x0F, exactly(length)


def main():
    import time
    ports = {"a": int(sys.argv[1]), "b": int(sys.argv[2])}
    sockets = {side: [open_socket(port) for _ in range(1000)] for side, port in ports.items()}
    time.sleep(1.0)
    ping = client_frame(0x9, b"ping")
    rtts = {side: [] for side in ports}
    for batch in range(20):
        for side in ("a", "b") if batch % 2 == 0 else ("b", "a"):
            s = sockets[side][500]
            for _ in range(100):
                began = time.perf_counter()
                s.sendall(ping)
                for _ in range(100):
                    opcode, _ = read_frame(s)
                    if opcode == 0xA:
                        break
                rtts[side].append((time.perf_counter() - began) * 1e6)
    for side in ports:
        r = sorted(rtts[side])
        print("%s_ping_median_us %.0f" % (side, statistics.median(r)))
        print("%s_ping_p99_us %.0f" % (side, r[int(len(r) * 0.99)]))
    print("b_to_a_median_ratio %.2f" % (statistics.median(rtts["b"]) / statistics.median(rtts["a"])))


main()
