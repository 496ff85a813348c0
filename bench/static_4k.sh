#!/usr/bin/env bash
# Static files, 4 KiB: requests per second of the agent's server (Referer and caller validation on) and
# of Debian's nginx serving the same file, 50 clients, one request per connection, wrk, the same run:
# five alternating rounds (BENCH_ROUNDS), each round's ratio and the median.
set -euo pipefail
export BENCH_ROUNDS="${BENCH_ROUNDS:-5}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
static_files_figure "4 KiB" 4096 static_4k.svg
