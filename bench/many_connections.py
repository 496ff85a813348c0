#!/usr/bin/env python3
# Many connections held at once, measured from outside over loopback: BENCH_SOCKETS idle web sockets on
# the events path (default 10 000), then BENCH_KEPT HTTP connections (default 10 000) that each ask for
# the page once and stay open and idle, as a browser keeps them. While all are held: how many kept ones
# the agent still holds (past its cap of waiting connections it closes the oldest idle), its resident
# size, its CPU and context switches over SECONDS, the page asked 200 times on a fresh connection each,
# whether every web socket got its control event within the control period, and its descriptors; then
# everything is closed and its descriptors counted again. Usage:
#   many_connections.py PID PORT [SECONDS]
# The web sockets are held by this process and the kept connections by a second one, forked before any
# socket is open, so that each side's descriptor limit (the script raises the soft one to the hard one)
# covers its own count. The counts are cut to what the limits leave room for: the agent's (its soft limit
# less its reserve) for the web sockets, which it holds all; each process's own. Kept connections need no
# room of the agent's beyond its cap on waiting connections. Prints one line per figure with its target.
# Bounded: every wait has a limit, every loop a count.
import multiprocessing
import os
import resource
import select
import statistics
import sys
import time

from page_request import page_kept
from websocket_idle import agent_cpu_and_switches, control_events_received, page_latency_ms, resident_kib
from ws_client import open_socket

# The listener's control event comes every 10 s (HCServiceProxyWebSocketListener's period); a socket
# that has none 12 s after it opened missed its period.
CONTROL_PERIOD_S = 10
CONTROL_SLACK_S = 2
PAGES = 200
# Web sockets and kept connections opened and closed before the count of descriptors "before".
WARM_UP = 64
# Descriptors kept free on either side for the page's connections, the agent's files and logs.
MARGIN = 64


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def agent_soft_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 1024


def mib(kib):
    return kib / 1024.0


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def still_open(sockets):
    """How many of the sockets the server has not closed: a kept connection that nobody writes to
    becomes readable only when its end (or a reply before its end) arrives."""
    poller = select.poll()
    for s in sockets:
        poller.register(s.fileno(), select.POLLIN | select.POLLRDHUP)
    return len(sockets) - len(poller.poll(0))


def kept_holder(channel, port):
    """The second process: opens the kept connections when asked, says how many the agent still holds
    when asked, closes them all when asked or when the first process goes quiet for too long."""
    kept = []
    while channel.poll(120):
        command, count = channel.recv()
        if command == "open":
            failed = 0
            started = time.monotonic()
            for _ in range(count):
                s = page_kept(port, 10)
                if s is None:
                    failed += 1
                else:
                    kept.append(s)
            channel.send((len(kept), failed, time.monotonic() - started))
        elif command == "count":
            channel.send(still_open(kept))
        else:
            break
    for s in kept:
        s.close()
    channel.send(len(kept))


def ask(channel, command, count=0, timeout=300):
    channel.send((command, count))
    if not channel.poll(timeout):
        raise RuntimeError("the kept connections' process did not answer %s" % command)
    return channel.recv()


def own_room():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0] - descriptors(os.getpid()) - MARGIN


def percentile(sorted_samples, fraction):
    return sorted_samples[min(len(sorted_samples) - 1, int(len(sorted_samples) * fraction))]


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    asked_sockets = int(os.environ.get("BENCH_SOCKETS", "10000"))
    asked_kept = int(os.environ.get("BENCH_KEPT", "10000"))

    channel, far_end = multiprocessing.get_context("fork").Pipe()
    holder = multiprocessing.get_context("fork").Process(target=kept_holder, args=(far_end, port), daemon=True)
    holder.start()

    # The loops make some of their descriptors on their first connections (a netlink socket for the
    # caller check, the document root's folder) and keep them: a few of each kind opened and closed
    # first, so that "before" counts those, and the cold count is printed beside it.
    fds_cold = descriptors(pid)
    warm = [open_socket(port) for _ in range(WARM_UP)] + [page_kept(port, 10) for _ in range(WARM_UP)]
    for s in warm:
        if s is not None:
            s.close()
    time.sleep(1.0)
    fds_before = descriptors(pid)
    threads_before = threads(pid)
    rss_before = resident_kib(pid)
    soft = agent_soft_limit(pid)
    # At most 1 024 of the agent's descriptors are its reserve, for accepting and refusing, not holding.
    agent_room = soft - min(soft // 2, 1024) - fds_before - MARGIN
    # Both processes have the same limit and nearly the same descriptors open.
    n_sockets = max(0, min(asked_sockets, agent_room, own_room()))
    n_kept = max(0, min(asked_kept, own_room()))
    print("descriptor limits: agent soft %d, each client process %d; room for %d web sockets of %d asked "
          "and %d kept connections of %d asked" % (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[0],
                                                   n_sockets, asked_sockets, n_kept, asked_kept))

    started = time.monotonic()
    sockets = []
    for _ in range(n_sockets):
        sockets.append(open_socket(port))
    last_socket_at = time.monotonic()
    print("web sockets open: %d in %.1f s" % (len(sockets), last_socket_at - started))
    peak = descriptors(pid)

    first_kept_at = time.monotonic()
    n_open, failed, opened_in = ask(channel, "open", n_kept)
    time.sleep(1.0)
    peak = max(peak, descriptors(pid))
    print("kept connections: %d answered 200 and left open in %.1f s (%d not answered); the agent still holds "
          "%d of them" % (n_open, opened_in, failed, ask(channel, "count")))
    rss_open = resident_kib(pid)
    print("agent resident with all open: %.1f MiB (VmRSS; %.1f MiB before they opened)   target <= 160 MiB"
          % (mib(rss_open), mib(rss_before)))

    cpu0, switches0 = agent_cpu_and_switches(pid)
    time.sleep(seconds)
    cpu1, switches1 = agent_cpu_and_switches(pid)
    print("agent idle CPU over %.0f s: %.2f %% of a core   target <= 1 %%"
          % (seconds, 100.0 * (cpu1 - cpu0) / seconds))
    print("agent context switches (wake-ups) while idle: %.1f per s, every thread"
          % ((switches1 - switches0) / seconds))
    peak = max(peak, descriptors(pid))

    samples = sorted(page_latency_ms(port, PAGES, 0.01))
    print("page, %d times on a fresh connection each: median %.2f ms, p99 %.2f ms, slowest %.2f ms   "
          "target p99 <= 5 ms" % (PAGES, statistics.median(samples), percentile(samples, 0.99), samples[-1]))

    got = control_events_received(sockets, last_socket_at + CONTROL_PERIOD_S + CONTROL_SLACK_S)
    print("control event: %d of %d web sockets within the %d s period   target all"
          % (got, len(sockets), CONTROL_PERIOD_S))
    peak = max(peak, descriptors(pid))
    threads_open = threads(pid)
    print("kept connections the agent still holds at the end: %d of %d, the oldest idle for %.0f s"
          % (ask(channel, "count"), n_open, time.monotonic() - first_kept_at))
    print("agent peak resident: %.1f MiB (VmHWM)" % mib(vm_hwm_kib(pid)))

    ask(channel, "close")
    holder.join(10)
    for s in sockets:
        s.close()
    deadline = time.monotonic() + 15
    fds_after = descriptors(pid)
    while fds_after > fds_before + 4 and time.monotonic() < deadline:
        time.sleep(0.2)
        fds_after = descriptors(pid)
    print("agent descriptors: before %d (%d cold), peak %d, after closing %d   target after within a few of before"
          % (fds_before, fds_cold, peak, fds_after))
    # The web socket loops are started as sockets come and stay: each has descriptors of its own.
    print("agent threads: before %d, with all open %d, after closing %d"
          % (threads_before, threads_open, threads(pid)))


if __name__ == "__main__":
    main()
