#!/usr/bin/env bash
# Installs what is missing, checks the layout of the C++ files and the folder order of their includes,
# builds the debug preset (build-debug/; build/ is run.sh's release build) and runs every test, the
# release build's trials, then the sanitizer and fuzz stages. Exits non-zero on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${packages[@]}"
install_node_if_missing
"$repo_root/scripts/check-format.sh"
"$repo_root/scripts/check-includes.sh"
configure_and_build debug
reserve_port_pool_for_servers
ctest --preset debug -j "$(nproc)" --timeout 300
# Trials whose figures hold only for an optimised build without sanitizers (page latency under a flood)
# run in the release build, the one run.sh makes.
configure_and_build release
ctest --preset release -L release_trial --timeout 300
"$repo_root/scripts/sanitizers.sh"
"$repo_root/scripts/fuzz.sh"
