#!/usr/bin/env bash
# Static files, 4 KiB, requested as a browser does: wrk keeps its connections and sends no
# "Connection: close" (50 clients, then one client alone for the latency). Both servers keep the
# connections. Rounds alternate the two servers (BENCH_ROUNDS, 3 by default); each round prints both
# servers' requests per second, the one-client medians, the ratios and the load average, and the last
# lines give the medians over the rounds.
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
# kept_alive NAME URL CONNECTIONS THREADS: prints requests per second and the median latency in us.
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
    local rps median
    rps="$(awk '/^Requests\/sec:/ {print $2}' "$work_dir/wrk-$name.txt")"
    # wrk prints the median with its unit (us, ms or s).
    median="$(awk '$1 == "50%" { v = $2; f = 1; if (v ~ /ms$/) f = 1000; else if (v ~ /us$/) f = 1; else if (v ~ /s$/) f = 1000000;
                 sub(/[a-z]+$/, "", v); printf "%.1f", v * f }' "$work_dir/wrk-$name.txt")"
    echo "$rps $median"
}
agent_url="http://127.0.0.1:$agent_port/ux/file.bin"
nginx_url="http://127.0.0.1:$nginx_port/ux/file.bin"
BENCH_SECONDS=2 kept_alive warm-agent "$agent_url" "$clients" "$wrk_threads" >/dev/null
BENCH_SECONDS=2 kept_alive warm-nginx "$nginx_url" "$clients" "$wrk_threads" >/dev/null
echo "cores: $(nproc) (nginx: $(nginx_workers) worker processes); $rounds alternating rounds of ${load_seconds} s, $clients clients with $wrk_threads wrk threads, then one client"
agent_rps=() nginx_rps=() agent_p50=() nginx_p50=()
for round in $(seq "$rounds"); do
    load="$(load_average)"
    read -r a _ <<<"$(kept_alive "agent-50-$round" "$agent_url" "$clients" "$wrk_threads")"
    read -r n _ <<<"$(kept_alive "nginx-50-$round" "$nginx_url" "$clients" "$wrk_threads")"
    read -r _ am <<<"$(kept_alive "agent-1-$round" "$agent_url" 1 1)"
    read -r _ nm <<<"$(kept_alive "nginx-1-$round" "$nginx_url" 1 1)"
    agent_rps+=("$a") nginx_rps+=("$n") agent_p50+=("$am") nginx_p50+=("$nm")
    echo "round $round: $clients clients $a | $n req/s, ratio $(ratio "$a" "$n"); one client median $am | $nm us, ratio $(ratio "$am" "$nm"); load average $load"
done
a="$(median "${agent_rps[@]}")" n="$(median "${nginx_rps[@]}")"
am="$(median "${agent_p50[@]}")" nm="$(median "${nginx_p50[@]}")"
bar_chart "$charts_dir/static_4k_keepalive.svg" "4 KiB file kept alive, $clients clients" "requests/s" \
    "pserver $a" "nginx $n"
echo "pserver 4 KiB kept alive, $clients clients: $a req/s; one client: median $am us"
echo "nginx   4 KiB kept alive, $clients clients: $n req/s; one client: median $nm us"
echo "ratio pserver/nginx: $(ratio "$a" "$n") ($clients clients), one-client median $(ratio "$am" "$nm")"
