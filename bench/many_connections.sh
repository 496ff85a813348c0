#!/usr/bin/env bash
# Many connections held at once: 10 000 idle web sockets (BENCH_SOCKETS) and 10 000 kept HTTP
# connections beside them (BENCH_KEPT), each kept one having asked for the page once; the agent's
# resident size, idle CPU and context switches, the page's latency and the control event while they are
# open, and its descriptors before, at the peak and after they close. The agent starts with a soft
# descriptor limit of 1 024 under a hard one of BENCH_HARD_LIMIT (40 000, when this shell may raise it;
# the agent raises its soft limit to the hard one itself). The client is bench/many_connections.py.
# Prints the figures with their targets.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_missing python3 python3
build_targets pserver-agent pServerPlugin
mkdir -p "$work_dir/docs/ux"
head -c 4096 /dev/urandom | base64 >"$work_dir/docs/ux/index.html"
# Raising the hard limit takes root (CAP_SYS_RESOURCE); without it the counts are cut to the one there is.
ulimit -Hn "${BENCH_HARD_LIMIT:-40000}" 2>/dev/null || true
hard="$(ulimit -Hn)"
ulimit -Sn 1024
start_agent "$work_dir/docs"
# The client processes hold thousands of sockets each.
ulimit -Sn "$hard"
echo "load average at the start: $(load_average); cores: $(nproc)"
echo "agent descriptor limit: soft $(awk '/Max open files/ {print $4}' "/proc/$agent_pid/limits") (started at 1024), hard $hard"
python3 "$bench_dir/many_connections.py" "$agent_pid" "$agent_port" "$load_seconds"
echo "load average at the end: $(load_average)"
