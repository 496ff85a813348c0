#!/usr/bin/env bash
# Silent connections: 1 000 connections of the user nobody (through setpriv) and 200 of the agent's own
# user that send nothing, held for 36 s (past the 30 s request time-out, so the server ends them and they
# come again), while the page is asked for every half second; prints the slowest and median answer. The
# client is bench/silent_flood.py. Needs root for the other user.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build_targets pserver-agent pServerPlugin
mkdir -p "$work_dir/docs/ux"
head -c 4096 /dev/urandom | base64 >"$work_dir/docs/ux/index.html"
chmod -R a+rX "$work_dir"
start_agent "$work_dir/docs"
seconds="${FLOOD_SECONDS:-36}"
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$bench_dir/silent_flood.py" "$agent_port" 1000 "$seconds" &
flood_pids=("$!")
python3 "$bench_dir/silent_flood.py" "$agent_port" 200 "$seconds" &
flood_pids+=("$!")
started_pids+=("${flood_pids[@]}")
sleep 2
python3 "$bench_dir/silent_flood.py" "$agent_port" 0 "$((seconds - 2))" --page
# The floods only: the agent runs until the exit trap stops it.
wait "${flood_pids[@]}"
