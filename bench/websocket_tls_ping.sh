#!/usr/bin/env bash
# The round trip of a ping on a web socket served by the web socket loop over TLS, beside the same on a
# plain socket of the same engine, in alternating rounds (bench/websocket_tls_ping.cpp). The certificate
# is made by the openssl program in the bench's own folder. Prints the medians, p99s and their ratio.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
build_targets bench_websocket_tls_ping
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work_dir/key.pem" -out "$work_dir/cert.pem" 2>/dev/null
cat "$work_dir/cert.pem" "$work_dir/key.pem" >"$work_dir/both.pem"
plain_port="$(free_port)"
tls_port="$(free_port)"
"$build_dir/bin/bench_websocket_tls_ping" "$work_dir/both.pem" "$plain_port" "$tls_port" \
    "${BENCH_PINGS:-2000}" "$rounds"
