#!/usr/bin/env bash
# Web sockets while nothing happens: the agent's CPU and context switches with 0, 100 and 1 000 idle
# sockets (or the counts BENCH_IDLE_SOCKETS lists), a ping's round trip on an idle socket, the page's
# latency with the sockets open, the control event reaching every socket, and the resident size; the
# agent is started with a soft descriptor limit of 1 024 (it raises the limit itself). The client is
# bench/websocket_idle.py. Prints the figures.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build_targets pserver-agent pServerPlugin
mkdir -p "$work_dir/docs/ux"
head -c 4096 /dev/urandom | base64 >"$work_dir/docs/ux/index.html"
hard="$(ulimit -Hn)"
ulimit -Sn 1024
start_agent "$work_dir/docs"
ulimit -Sn "$hard"
echo "agent soft descriptor limit: $(awk '/Max open files/ {print $4}' "/proc/$agent_pid/limits")"
python3 "$bench_dir/websocket_idle.py" "$agent_pid" "$agent_port" "$load_seconds"
