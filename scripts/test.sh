#!/usr/bin/env bash
# Installs what is missing, checks the layout of the C++ files and the folder order of their includes,
# builds the debug preset (build-debug/; build/ is run.sh's release build) and runs every test, the
# release build's trials, the Debian packages' checks, then the sanitizer and fuzz stages. Exits non-zero
# on any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

reserved_ports=/proc/sys/net/ipv4/ip_local_reserved_ports
reserved_before=$(cat "$reserved_ports" 2>/dev/null || true)

# The tests start many servers on the agent's port pool (35600-35800) while other tests open thousands of
# client connections. The kernel hands out client ports from a range that includes the pool, and a client
# port still in TIME_WAIT makes a pool port unbindable for a minute, so a test's server could not start.
# The tests therefore run in a private network namespace (root only) whose own reserved-port list keeps
# the kernel from choosing the pool for client sockets; the machine's setting is never touched, and the
# namespace and its setting end with the run.
in_private_network() {
  if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && echo 35600-35800 >/proc/sys/net/ipv4/ip_local_reserved_ports &&
                           exec "$@"' in_private_network "$@"
  else
    echo "test.sh: not root, so the tests share this machine's network; a pool port may be taken now and then" >&2
    "$@"
  fi
}

install_missing_packages "${build_packages[@]}" "${test_packages[@]}"
install_node_if_missing
"$repo_root/scripts/check-format.sh"
"$repo_root/scripts/check-includes.sh"
configure_and_build debug
# The namespace reaches no package registry: the browser tests' npm packages come first.
"$repo_root/tests/browser/run-browser-tests.sh" --install
in_private_network ctest --preset debug -j "$(nproc)" --timeout 300
# Trials whose figures hold only for an optimised build without sanitizers (page latency, memory under a
# flood) run in an optimised build of their own: run.sh's build/ has no test programs.
configure_and_build trials
in_private_network ctest --preset trials -L release_trial --timeout 300
# The Debian packages of the release build (build/), tried with lintian, hardening-check and the agent.
"$repo_root/scripts/package.sh"
in_private_network "$repo_root/tests/install/package_test.sh" "$repo_root/build" "$repo_root"
in_private_network "$repo_root/scripts/sanitizers.sh"
"$repo_root/scripts/fuzz.sh"

if [ "$(cat "$reserved_ports" 2>/dev/null || true)" != "$reserved_before" ]; then
  echo "test.sh: $reserved_ports changed during the run" >&2
  exit 1
fi
