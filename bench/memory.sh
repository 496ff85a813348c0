#!/usr/bin/env bash
# Memory: peak resident size (VmHWM) of the agent with the plug-in and the sample update service while
# 50 clients post ".svc" calls for 10 s, one request per connection; the resident size is sampled every
# 0.2 s for the chart. No peer: the figure is held against its 64 MiB bound.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_prerequisites
build_targets pserver-agent pServerPlugin bench_one_request_load
start_service_agent
idle_kib="$(peak_rss_kib "$agent_pid")"
: >"$work_dir/rss.dat"
(
    start=$(date +%s.%N)
    while kill -0 "$agent_pid" 2>/dev/null; do
        rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status" 2>/dev/null || true)"
        [ -n "$rss" ] && awk -v s="$start" -v n="$(date +%s.%N)" -v r="$rss" 'BEGIN { printf "%.1f %.1f\n", n - s, r / 1024 }' >>"$work_dir/rss.dat"
        sleep 0.2
    done
) &
sampler=$!
started_pids+=("$sampler")
rps="$(run_one_request_load memory POST /UpdateServiceProxySkeleton/getUIState.svc \
    "Content-Type: application/x-www-form-urlencoded" --body "$svc_body")"
kill "$sampler" 2>/dev/null || true
peak_kib="$(peak_rss_kib "$agent_pid")"
peak_mib="$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')"
mkdir -p "$charts_dir"
gnuplot <<GP
set terminal svg size 520,300 font "sans,11"
set output "$charts_dir/memory.svg"
set title "agent resident size under the service-call load"
set xlabel "s"
set ylabel "MiB"
set yrange [0:72]
set grid
set key bottom right
plot "$work_dir/rss.dat" using 1:2 with lines lw 2 lc rgb "#4a7ab5" title "VmRSS", \
     64 with lines dt 2 lc rgb "#b03030" title "64 MiB bound"
GP
echo "cores: $(nproc); ${load_seconds} s of getUIState.svc, $clients clients, Connection: close ($rps req/s)"
echo "agent peak RSS before the load: $((idle_kib / 1024)) MiB"
echo "agent peak RSS under the load: $peak_mib MiB (bound 64 MiB, ratio $(ratio "$peak_kib" 65536))"
