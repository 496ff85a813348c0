#!/usr/bin/env python3
# Silent connections beside the page: holds COUNT connections to PORT that send nothing (renewing any the
# server ends) for SECONDS, or, with --page, asks for the page every half second meanwhile and prints
# the slowest and median answer. Usage: silent_flood.py PORT COUNT SECONDS [--page]
import os
import socket
import statistics
import sys
import time

from page_request import page_served

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
page = "--page" in sys.argv
held = []
for _ in range(count):
    held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
if count:
    print("silent connections held: %d as uid %d" % (len(held), os.getuid()), flush=True)
until = time.monotonic() + seconds
samples, failures = [], 0
while time.monotonic() < until:
    if page:
        started = time.perf_counter()
        if page_served(port, 5):
            samples.append((time.perf_counter() - started) * 1000)
        else:
            failures += 1
    time.sleep(0.5)
if page:
    print("page_requests %d failed %d" % (len(samples) + failures, failures))
    if samples:
        print("page_median_ms %.2f page_max_ms %.2f" % (statistics.median(samples), max(samples)))
