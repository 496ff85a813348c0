#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine (only what is missing) and configures and builds it.
# Sourced by test.sh, run.sh and package.sh so that all start from the same tree; needs root for apt-get.
# run.sh takes build_packages only (building and running the agent), package.sh package_packages as well,
# test.sh test_packages (which hold package_packages) as well.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

build_packages=(
  build-essential cmake ninja-build pkg-config
  libpugixml-dev libspdlog-dev libfmt-dev libcli11-dev libssl-dev openssl libsystemd-dev
)
# debhelper makes the Debian packages (scripts/package.sh).
package_packages=(debhelper)
# systemd for systemd-analyze (the unit's check), man-db for man -l, dpkg-dev, lintian and devscripts'
# hardening-check for the packages' checks. dbus-daemon, polkitd, packagekit and packagekit-tools (pkcon)
# for the PackageKit service's tests and bench, which run their own daemons on a private bus.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils procps iproute2 util-linux curl chromium file dpkg-dev systemd man-db lintian devscripts
  clang libclang-rt-14-dev clang-format
  dbus-daemon polkitd packagekit packagekit-tools libglib2.0-dev libpackagekit-glib2-dev
  "${package_packages[@]}"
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

# configure_and_build PRESET [TARGET ...]: every target of the preset unless some are named.
configure_and_build() {
  local preset=${1:-debug}
  shift || true
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --preset "$preset" -S "$repo_root"
  cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
}
