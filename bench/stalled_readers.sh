#!/usr/bin/env bash
# Readers that stop reading: 55 clients (more than the 50 workers) ask for a 50 MB file and never read it,
# while the page is asked for every half second for 45 s; prints when the page stopped being served
# within a second and when it was served again. The server ends a reply once no byte has left for the
# request time-out (30 s). The client is bench/stalled_readers.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build_targets pserver-agent pServerPlugin
mkdir -p "$work_dir/docs/ux"
head -c 4096 /dev/urandom | base64 >"$work_dir/docs/ux/index.html"
head -c 50000000 /dev/urandom >"$work_dir/docs/large.bin"
start_agent "$work_dir/docs"
python3 "$bench_dir/stalled_readers.py" "$agent_port" "${STALLED_CLIENTS:-55}" /large.bin "${STALLED_SECONDS:-45}"
