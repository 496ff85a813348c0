#!/usr/bin/env bash
# Installs what building and running need (nothing for the tests), builds the agent, the plug-in and the
# sample update service (build/, release preset, tests off), and starts the agent with both.
# Configuration goes to var/config, logs to var/log, the runtime file to var/run, all inside the checkout
# (each made 0700 by the agent, which refuses folders that others may write); the interface is served
# from html_docs/. Prints the command that gives the address from another terminal. Extra arguments are
# passed to pserver-agent (for example --set PServer/LowPort=35700).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${build_packages[@]}"
configure_and_build release pserver-agent pServerPlugin xml2json

agent="$repo_root/build/bin/pserver-agent"
echo "Starting the agent; open the address it prints below in a browser (Ctrl+C stops it)."
# Its folders are not the default ones, so --url needs the configuration folder to find it.
printf 'Its address, from any folder: %q --url --config-dir %q\n' "$agent" "$repo_root/var/config"
exec "$agent" --config-dir var/config --log-dir var/log --runtime-dir var/run "$@"
