#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (only what is missing) and configures and builds it.
# Sourced by test.sh and run.sh so that both start from the same tree; needs root for apt-get.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-regex-dev libpugixml-dev libspdlog-dev libfmt-dev libcli11-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils procps iproute2 util-linux curl chromium file dpkg-dev
  clang libclang-rt-14-dev clang-format
)

install_missing_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Node.js and npm drive the browser tests; a machine that already has them (any recent version) keeps its own.
install_node_if_missing() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    install_missing_packages nodejs npm
  fi
}

# The tests start many servers on the agent's port pool (35600-35800) while other tests open thousands of
# client connections. The kernel hands out client ports from a range that includes the pool, and a client
# port still in TIME_WAIT makes a pool port unbindable for a minute, so a test's server could not start.
# Reserving the pool keeps the kernel from choosing it for client sockets; servers still bind it as before.
reserve_port_pool_for_servers() {
  local reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
  [ -w "$reserved" ] || return 0
  local current
  current=$(cat "$reserved")
  case ",$current," in *",35600-35800,"*) return 0 ;; esac
  echo "${current:+$current,}35600-35800" > "$reserved" || true
}

configure_and_build() {
  local preset=${1:-debug}
  cmake --preset "$preset" -S "$repo_root"
  cmake --build --preset "$preset" -j "$(nproc)"
}
