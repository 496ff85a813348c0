#!/usr/bin/env python3
# The A/B client of websocket_ping_ab.sh: 1 000 RFC 6455 sockets open on each of two agents, then 20
# batches of 100 pings on one idle socket of each, the order of the two swapped every batch, each ping
# timed to its pong. Usage: websocket_ping_ab.py PORT_A PORT_B. Bounded: every read has a time-out.
import statistics
import sys
import time

from ws_client import client_frame, open_socket, read_frame


def main():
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
