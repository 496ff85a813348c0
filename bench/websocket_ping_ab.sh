#!/usr/bin/env bash
# The ping on an idle web socket among 1 000, for two builds at once: both agents run side by side,
# each with 1 000 open sockets, and bench/websocket_ping_ab.py alternates batches of pings between
# them, so that whatever else loads the machine loads both alike. BUILD_DIR is the one build (B),
# OTHER_BUILD_DIR the other (A, for example the tree before a change). Prints median and p99 of each.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
other_dir="${OTHER_BUILD_DIR:?OTHER_BUILD_DIR names the build to compare with}"
build_targets pserver-agent pServerPlugin
mkdir -p "$work_dir/docs/ux"
echo hello >"$work_dir/docs/ux/index.html"
ports=()
for side in a b; do
    dir="$build_dir"
    [ "$side" = a ] && dir="$other_dir"
    mkdir -p "$work_dir/$side-conf" "$work_dir/$side-log" "$work_dir/$side-run"
    (
        ulimit -Sn 1024
        exec "$dir/bin/pserver-agent" --config-dir "$work_dir/$side-conf" --log-dir "$work_dir/$side-log" \
            --runtime-dir "$work_dir/$side-run" --plugin "$dir/lib/pServerPlugin.so" \
            --set "PServer/DocumentRoot=$work_dir/docs/"
    ) >"$work_dir/$side.out" 2>&1 &
    started_pids+=("$!")
    port=""
    for _ in $(seq 100); do
        port="$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work_dir/$side.out")"
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$work_dir/$side.out" >&2; exit 1; }
    ports+=("$port")
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
ulimit -n "$(ulimit -Hn)"
python3 "$bench_dir/websocket_ping_ab.py" "${ports[0]}" "${ports[1]}"
