#!/usr/bin/env bash
# Installs what building and running need (nothing for the tests), builds the agent, the plug-in and the
# sample update service (build/, release preset, tests off), and starts the agent with both.
# Configuration goes to var/config, logs to var/log, the runtime file to var/run, all inside the checkout;
# the interface is served from html_docs/. Extra arguments are passed to pserver-agent (for example
# --set PServer/LowPort=35700).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${build_packages[@]}"
configure_and_build release pserver-agent pServerPlugin

mkdir -p var/config var/log var/run
echo "Starting the agent; open the address it prints below in a browser (Ctrl+C stops it)."
exec build/bin/pserver-agent --config-dir var/config --log-dir var/log --runtime-dir var/run "$@"
