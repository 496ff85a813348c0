#!/usr/bin/env bash
# Service calls: requests per second of a ".svc" POST (getUIState, answered by the sample update service
# over the bus and converted to JSON), 50 clients, one request per connection, against the 4 KiB static
# file served by the same agent in the same run with the same connection pattern and the same client.
#
# The client is bench_one_request_load: a service reply has no Content-Length and ends with the
# connection, and wrk answers such a reply by opening a second connection that it never uses, so under
# wrk every service call costs the agent two connections and a static request one. The wrk figures of
# the same agent are printed too, for comparison.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_prerequisites
build_targets pserver-agent pServerPlugin bench_one_request_load
start_service_agent
svc_path=/UpdateServiceProxySkeleton/getUIState.svc
form="Content-Type: application/x-www-form-urlencoded"
BENCH_SECONDS=2 run_one_request_load warm-svc POST "$svc_path" "$form" --body "$svc_body" >/dev/null
BENCH_SECONDS=2 run_one_request_load warm-static GET /ux/file.bin >/dev/null
svc_rounds=()
static_rounds=()
for round in $(seq "$rounds"); do
    svc_rounds+=("$(run_one_request_load "svc$round" POST "$svc_path" "$form" --body "$svc_body")")
    static_rounds+=("$(run_one_request_load "static$round" GET /ux/file.bin)")
done
svc_rps="$(median "${svc_rounds[@]}")"
static_rps="$(median "${static_rounds[@]}")"

replies_end_at_close=1
wrk_figures="$(alternating_rounds "$svc_url -s $svc_script" "$static_url")"
wrk_svc_rps="${wrk_figures% *}"
wrk_static_rps="${wrk_figures#* }"

bar_chart "$charts_dir/service_calls.svg" "service call vs 4 KiB file, same agent, $clients clients" \
    "requests/s" "getUIState.svc $svc_rps" "4KiB-file $static_rps"
echo "cores: $(nproc); load: $rounds alternating rounds of ${load_seconds} s (median), $clients clients, one connection per request"
echo "agent peak RSS after the loads: $(( $(peak_rss_kib "$agent_pid") / 1024 )) MiB"
echo "service then static, rounds (req/s): ${svc_rounds[*]} | ${static_rounds[*]}"
echo "wrk, service | static per round:"
cat "$work_dir/rounds.txt"
echo "wrk ratio service/static: $(ratio "$wrk_svc_rps" "$wrk_static_rps")"
echo "service call (getUIState, $svc_reply_bytes-byte JSON reply): $svc_rps req/s"
echo "static 4 KiB file, same agent:                 $static_rps req/s"
echo "ratio service/static: $(ratio "$svc_rps" "$static_rps")"
