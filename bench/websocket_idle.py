#!/usr/bin/env python3
# Web socket figures of a running agent, measured from outside over loopback: the agent's CPU time and
# context switches (from /proc, every thread) and its thread count while 0, 100 and 1 000 web sockets
# sit idle; the round trip of a ping on an idle socket among them; the latency of the page while 1 000
# are open; that every open socket receives the control event; and the agent's resident size. Usage:
#   websocket_idle.py PID PORT [SECONDS]
# BENCH_IDLE_SOCKETS lists the counts of idle sockets, smallest first (default "0 100 1000"); the ping,
# the page and the control event are measured among the last.
# Prints one "name value" line per figure. Bounded: every wait has a limit, every loop a count. Its
# measures (the agent's /proc figures, the page's latency, the control event) are imported by
# many_connections.py, so they take the agent's pid and port rather than reading the command line.
import os
import socket
import statistics
import struct
import sys
import time

from page_request import page_served
from ws_client import client_frame, open_socket, read_frame



def agent_cpu_and_switches(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK"), switches


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle_cost(pid, port, seconds, count, sockets):
    while len(sockets) < count:
        sockets.append(open_socket(port))
    time.sleep(1.0)
    cpu0, sw0 = agent_cpu_and_switches(pid)
    time.sleep(seconds)
    cpu1, sw1 = agent_cpu_and_switches(pid)
    print("idle_%d_cpu_percent %.2f" % (count, 100.0 * (cpu1 - cpu0) / seconds))
    print("idle_%d_switches_per_s %.1f" % (count, (sw1 - sw0) / seconds))
    print("threads_with_%d %d" % (count, len(os.listdir("/proc/%d/task" % pid))))


def page_latency_ms(port, times, pause=0.05):
    samples = []
    for _ in range(times):
        started = time.perf_counter()
        if not page_served(port, 10):
            raise RuntimeError("page not served")
        samples.append((time.perf_counter() - started) * 1000)
        time.sleep(pause)
    return samples


def control_events_received(sockets, deadline):
    """How many of the sockets receive a control event before deadline (time.monotonic's clock); one
    that was sent earlier waits in the socket, so the wait is only for the ones still missing. Past
    the deadline each socket is only looked at, so that thousands missing do not add a wait each."""
    got = 0
    for s in sockets:
        s.settimeout(max(0.001, deadline - time.monotonic()))
        try:
            while True:
                opcode, body = read_frame(s)
                if opcode == 0x1 and b"Control" in body:
                    got += 1
                    break
        except (socket.timeout, RuntimeError):
            pass
    return got


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    counts = [int(c) for c in os.environ.get("BENCH_IDLE_SOCKETS", "0 100 1000").split()]
    sockets = []
    for count in counts:
        idle_cost(pid, port, seconds, count, sockets)

    # A ping on one idle socket among the most.
    probe = sockets[0]
    rtts = []
    for i in range(1000):
        payload = struct.pack(">I", i)
        started = time.perf_counter()
        probe.sendall(client_frame(0x9, payload))
        while True:
            opcode, body = read_frame(probe)
            if opcode == 0xA and body == payload:
                break
        rtts.append((time.perf_counter() - started) * 1e6)
        time.sleep(0.002)
    rtts.sort()
    print("ping_median_us %.0f" % statistics.median(rtts))
    print("ping_p99_us %.0f" % rtts[int(len(rtts) * 0.99)])

    samples = page_latency_ms(port, 20)
    print("page_with_%d_median_ms %.2f" % (len(sockets), statistics.median(samples)))
    print("page_with_%d_max_ms %.2f" % (len(sockets), max(samples)))
    print("resident_kib_with_%d %d" % (len(sockets), resident_kib(pid)))

    # Every socket gets the control event (it comes every 10 s).
    got = control_events_received(sockets, time.monotonic() + 25)
    print("control_event_received %d of %d" % (got, len(sockets)))
    for s in sockets:
        s.close()


if __name__ == "__main__":
    main()
