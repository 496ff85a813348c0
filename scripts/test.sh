#!/usr/bin/env bash
# Installs what is missing, builds the project and runs every test. Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${packages[@]}"
install_node_if_missing
configure_and_build debug
reserve_port_pool_for_servers
ctest --preset debug -j "$(nproc)" --timeout 300
"$repo_root/scripts/sanitizers.sh"
"$repo_root/scripts/fuzz.sh"
