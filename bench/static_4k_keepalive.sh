#!/usr/bin/env bash
# Static files, 4 KiB, requested as a browser does: wrk keeps its connections and sends no
# "Connection: close" (50 clients, then one client alone for the latency). Both servers keep the
# connections. Prints both servers' requests per second, the one-client medians and the ratios.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_prerequisites
build_targets pserver-agent pServerPlugin
docs="$work_dir/docs"
mkdir -p "$docs/ux"
head -c 4096 /dev/urandom >"$docs/ux/file.bin"
chmod -R a+rX "$docs"
start_agent "$docs"
start_nginx "$docs"
kept_alive() {
    local name="$1" url="$2" connections="$3" threads="$4"
    local origin
    origin="$(echo "$url" | sed 's|^\(http://[^/]*\)/.*|\1|')"
    wrk -t "$threads" -c "$connections" -d "${load_seconds}s" --latency -H "Referer: $origin/ux/index.html" "$url" \
        >"$work_dir/wrk-$name.txt" 2>&1
    if grep -q "Non-2xx\|Socket errors" "$work_dir/wrk-$name.txt"; then
        echo "$name: the load saw errors:" >&2
        cat "$work_dir/wrk-$name.txt" >&2
        exit 1
    fi
    echo "$(awk '/^Requests\/sec:/ {print $2}' "$work_dir/wrk-$name.txt") $(awk '$1 == "50%" {print $2}' "$work_dir/wrk-$name.txt")"
}
agent_url="http://127.0.0.1:$agent_port/ux/file.bin"
nginx_url="http://127.0.0.1:$nginx_port/ux/file.bin"
read -r agent_rps _ <<<"$(kept_alive agent-50 "$agent_url" "$clients" "$wrk_threads")"
read -r nginx_rps _ <<<"$(kept_alive nginx-50 "$nginx_url" "$clients" "$wrk_threads")"
read -r _ agent_median <<<"$(kept_alive agent-1 "$agent_url" 1 1)"
read -r _ nginx_median <<<"$(kept_alive nginx-1 "$nginx_url" 1 1)"
echo "pserver 4 KiB kept alive, $clients clients: $agent_rps req/s; one client: median $agent_median"
echo "nginx   4 KiB kept alive, $clients clients: $nginx_rps req/s; one client: median $nginx_median"
echo "ratio pserver/nginx: $(ratio "$agent_rps" "$nginx_rps")"
