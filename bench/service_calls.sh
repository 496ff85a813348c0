#!/usr/bin/env bash
# Service calls: requests per second of a ".svc" POST (getUIState, answered by the sample update service
# over the bus and converted to JSON), 50 clients, one request per connection, against the 4 KiB static
# file served by the same agent in the same run with the same connection pattern.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_prerequisites
build_targets pserver-agent pServerPlugin
start_service_agent
replies_end_at_close=1
BENCH_SECONDS=2 run_wrk warm-svc "$svc_url" -s "$svc_script" >/dev/null
BENCH_SECONDS=2 run_wrk warm-static "$static_url" >/dev/null
figures="$(alternating_rounds "$svc_url -s $svc_script" "$static_url")"
svc_rps="${figures% *}"
static_rps="${figures#* }"
bar_chart "$charts_dir/service_calls.svg" "service call vs 4 KiB file, same agent, $clients clients" \
    "requests/s" "getUIState.svc $svc_rps" "4KiB-file $static_rps"
echo "cores: $(nproc); load: $rounds alternating rounds of ${load_seconds} s (median), $clients clients, $wrk_threads wrk threads, Connection: close"
echo "agent peak RSS after the loads: $(( $(peak_rss_kib "$agent_pid") / 1024 )) MiB"
echo "service then static, $(cat "$work_dir/rounds.txt")"
echo "service call (getUIState, $svc_reply_bytes-byte JSON reply): $svc_rps req/s"
echo "static 4 KiB file, same agent:                 $static_rps req/s"
echo "ratio service/static: $(ratio "$svc_rps" "$static_rps")"
