#!/usr/bin/env bash
# Installs what is missing, builds, and starts the agent with the plug-in and the sample update service.
# Configuration goes to var/config, logs to var/log; the interface is served from html_docs/.
# Extra arguments are passed to pserver-agent (for example --set PServer/LowPort=35700).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${packages[@]}"
configure_and_build release

mkdir -p var/config var/log
echo "Starting the agent; open the address it prints below in a browser (Ctrl+C stops it)."
exec build/bin/pserver-agent --config-dir var/config --log-dir var/log "$@"
