#!/usr/bin/env bash
# Installs this build into a temporary prefix and uses it as an agent team would: the installed agent
# serves the installed interface, a small project finds the host library with find_package(pServer), and
# cpack's Debian package holds the same files.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pserver-install.XXXXXX")
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/pserver-agent lib/pServerPlugin.so lib/libagenthost.so include/pserver/ConfigurationManager.h \
            include/pserver/IComponent.h lib/cmake/pServer/pServerConfig.cmake lib/cmake/pServer/pServerTargets.cmake \
            share/pserver/html_docs/index.html share/pserver/html_docs/ux/index.html share/pserver/html_docs/ux/UXManifest.xml; do
  [ -e "$prefix/$file" ] || fail "the install lacks $file"
done

# The installed agent, with nothing but the prefix: it finds its plug-in and libagenthost by itself.
mkdir -p "$work/config" "$work/log"
"$prefix/bin/pserver-agent" --config-dir "$work/config" --log-dir "$work/log" \
  --set PServer/DocumentRoot="$prefix/share/pserver/html_docs/" \
  --set PServer/LowPort=35600 --set PServer/HighPort=35800 >"$work/agent.out" 2>&1 &
agent_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/agent.out")
  [ -n "$port" ] && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.out"; fail "the installed agent exited"; }
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/agent.out"; fail "no Serving line from the installed agent"; }
grep -q "pserver-agent: loading $prefix/lib/pServerPlugin.so" "$work/log/agent.log" ||
  fail "the installed agent did not load the installed plug-in"

# A typed address: the browser's own navigation marks, no Referer.
status=$(curl -s -o "$work/page.html" -w '%{http_code}' -H 'Sec-Fetch-Site: none' -H 'Sec-Fetch-Mode: navigate' \
  "http://127.0.0.1:$port/ux/index.html")
[ "$status" = 200 ] || fail "the page answered $status"
cmp -s "$work/page.html" "$source_dir/html_docs/ux/index.html" || fail "the page served is not the installed one"
kill "$agent_pid"
wait "$agent_pid" || fail "the installed agent did not exit 0 on SIGTERM"
agent_pid=""

# An embedding project finds the host library and its headers by package name.
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(pServer)"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
mkdir -p "$work/consumer-config"
output=$("$work/consumer/consumer" "$work/consumer-config") || fail "the consumer did not run"
case "$output" in "read installed id "????????-????-4???-????-????????????) ;; *) fail "consumer printed: $output" ;; esac

# The Debian package holds the same files under /usr.
(cd "$build_dir" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/*.deb)
dpkg-deb -c "$deb" >"$work/contents"
for file in usr/bin/pserver-agent usr/lib/pServerPlugin.so usr/lib/libagenthost.so usr/include/pserver/MessageDispatcher.h \
            usr/lib/cmake/pServer/pServerConfig.cmake usr/share/pserver/html_docs/ux/index.html; do
  grep -q " \./$file\$" "$work/contents" || fail "the package lacks /$file"
done
dpkg-deb -f "$deb" Package Version | tr '\n' ' '
echo
echo "install test passed: agent served on $port from $prefix"
