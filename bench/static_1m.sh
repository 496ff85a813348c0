#!/usr/bin/env bash
# Static files, 1 MiB: throughput of the agent's server (Referer and caller validation on) and of
# Debian's nginx serving the same file, 50 clients, one request per connection, wrk, the same run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
static_files_figure "1 MiB" 1048576 static_1m.svg
