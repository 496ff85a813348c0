#!/usr/bin/env bash
# Installs this build into a temporary prefix and uses it as an agent team and a Linux user would: the
# installed agent, started with no options and HOME and the XDG folders in the temporary folder, serves
# the installed interface and keeps its files in those folders; its manual page renders; a small project
# builds against the host library through find_package(pServer) and through pkg-config; systemd accepts
# the installed user unit. Nothing is installed into the machine (the Debian packages are tried by
# package_test.sh).
# Usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR (LIBDIR: the install's library folder, lib/<multiarch>)
set -euo pipefail
build_dir=$1
source_dir=$2
libdir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/pserver-install.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/agent_checks.sh"
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/pserver-agent "$libdir/pserver/pServerPlugin.so" "$libdir/libagenthost.so.1" "$libdir/libagenthost.so" \
            include/pserver/ConfigurationManager.h include/pserver/IComponent.h \
            "$libdir/cmake/pServer/pServerConfig.cmake" "$libdir/cmake/pServer/pServerTargets.cmake" \
            "$libdir/pkgconfig/pserver.pc" lib/systemd/user/pserver-agent.service share/man/man1/pserver-agent.1.gz \
            share/doc/pserver/copyright share/doc/pserver/changelog.gz share/pserver/html_docs/ux/index.html; do
  [ -e "$prefix/$file" ] || fail "the install lacks $file"
done
[ "$(readelf -d "$prefix/$libdir/libagenthost.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')" = libagenthost.so.1 ] ||
  fail "libagenthost has no SONAME libagenthost.so.1"
serve_with_no_options "$prefix/bin/pserver-agent" prefix

man -l "$prefix/share/man/man1/pserver-agent.1.gz" 2>"$work/man.err" | grep -q "pserver-agent --url" ||
  { cat "$work/man.err"; fail "the manual page does not render"; }
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man warned"; }

# An embedding project finds the host library and its headers by package name, the CMake way.
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(pServer)"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
check_consumer() {
  mkdir -p "$work/consumer-config-$2"
  local output
  output=$("$1" "$work/consumer-config-$2") || fail "the $2 consumer did not run"
  case "$output" in "read installed id "????????-????-4???-????-????????????) ;; *) fail "$2 consumer printed: $output" ;; esac
}
check_consumer "$work/consumer/consumer" find_package

# The installed library through pkg-config, the way a Makefile would use it.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists pserver || fail "pkg-config does not find pserver"
c++ -std=c++20 "$source_dir/tests/install/consumer/consumer.cpp" -o "$work/pkg-consumer" \
  $(pkg-config --cflags --libs pserver) -Wl,-rpath,"$(pkg-config --variable=libdir pserver)" \
  >"$work/pkg-consumer.log" 2>&1 || { cat "$work/pkg-consumer.log"; fail "the pkg-config consumer did not build"; }
check_consumer "$work/pkg-consumer" pkg-config

verify_unit "$prefix/lib/systemd/user/pserver-agent.service" "$prefix/bin/pserver-agent"
echo "install test passed: agent served from $prefix"
