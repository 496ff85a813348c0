#!/usr/bin/env bash
# Installs this build into a temporary prefix and uses it as an agent team and a Linux user would: the
# installed agent, started with no options and HOME and the XDG folders in the temporary folder, serves
# the installed interface and keeps its files in those folders; its manual page renders; a small project
# builds against the host library through find_package(pServer) and through pkg-config; cpack's two
# Debian packages hold what each should, unpack side by side without a clash, and the agent unpacked
# from them serves too; systemd accepts the packaged user unit. Nothing is installed into the machine.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR LIBDIR (LIBDIR: the install's library folder, lib/<multiarch>)
set -euo pipefail
build_dir=$1
source_dir=$2
libdir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/pserver-install.XXXXXX")
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# serve_with_no_options AGENT NAME: starts the agent with a home of its own below $work/NAME and from a
# folder without an interface, checks that it serves the installed page and that its files land in the
# XDG places, and stops it. Sets port.
serve_with_no_options() {
  local agent=$1 name=$2
  local home=$work/$name/home runtime=$work/$name/run
  mkdir -p "$home" "$runtime"
  (cd "$work/$name" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" "$agent" \
    >"$work/$name/agent.out" 2>&1) &
  agent_pid=$!
  port=""
  for _ in $(seq 1 200); do
    port=$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/$|\1|p' "$work/$name/agent.out")
    [ -n "$port" ] && break
    kill -0 "$agent_pid" 2>/dev/null || { cat "$work/$name/agent.out"; fail "$name: the agent exited"; }
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/$name/agent.out"; fail "$name: no Serving line"; }
  local root
  root=$(cd "$(dirname "$agent")/.." && pwd)
  grep -q "pserver-agent: loading $root/$libdir/pserver/pServerPlugin.so" "$home/.local/state/pserver/agent.log" ||
    fail "$name: the agent did not load its own plug-in (or logged elsewhere than ~/.local/state/pserver)"
  [ -d "$home/.config/pserver" ] || fail "$name: no configuration folder ~/.config/pserver"
  # A typed address: the browser's own navigation marks, no Referer.
  local status
  status=$(curl -s -o "$work/$name/page.html" -w '%{http_code}' -H 'Sec-Fetch-Site: none' \
    -H 'Sec-Fetch-Mode: navigate' "http://127.0.0.1:$port/ux/index.html")
  [ "$status" = 200 ] || fail "$name: the page answered $status"
  cmp -s "$work/$name/page.html" "$root/share/pserver/html_docs/ux/index.html" || fail "$name: not the installed page"
  local url
  url=$(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$runtime" "$agent" --url) || fail "$name: --url"
  [ "$url" = "http://127.0.0.1:$port/" ] || fail "$name: --url printed $url"
  kill "$agent_pid"
  wait "$agent_pid" || fail "$name: the agent did not exit 0 on SIGTERM"
  agent_pid=""
  [ -z "$(ls -A "$runtime/pserver")" ] || fail "$name: the runtime file outlived the agent"
}

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for file in bin/pserver-agent "$libdir/pserver/pServerPlugin.so" "$libdir/libagenthost.so.1" "$libdir/libagenthost.so" \
            include/pserver/ConfigurationManager.h include/pserver/IComponent.h \
            "$libdir/cmake/pServer/pServerConfig.cmake" "$libdir/cmake/pServer/pServerTargets.cmake" \
            "$libdir/pkgconfig/pserver.pc" lib/systemd/user/pserver-agent.service share/man/man1/pserver-agent.1.gz \
            share/doc/pserver/copyright share/doc/pserver/changelog.gz share/pserver/html_docs/ux/index.html; do
  [ -e "$prefix/$file" ] || fail "the install lacks $file"
done
grep -qx "ExecStart=$prefix/bin/pserver-agent" "$prefix/lib/systemd/user/pserver-agent.service" ||
  fail "the installed unit does not start the installed agent"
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

# Both Debian packages: what each holds, and no path in both.
(cd "$build_dir" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
runtime_deb=$(ls "$work"/package/pserver_*.deb)
dev_deb=$(ls "$work"/package/pserver-dev_*.deb)
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
contents "$runtime_deb" >"$work/runtime.list"
contents "$dev_deb" >"$work/dev.list"
for file in usr/bin/pserver-agent "usr/$libdir/pserver/pServerPlugin.so" "usr/$libdir/libagenthost.so.1" \
            usr/share/pserver/html_docs/ux/index.html usr/lib/systemd/user/pserver-agent.service \
            usr/share/man/man1/pserver-agent.1.gz usr/share/doc/pserver/copyright usr/share/doc/pserver/changelog.gz; do
  grep -qx "\./$file" "$work/runtime.list" || fail "pserver lacks /$file"
done
for file in usr/include/pserver/MessageDispatcher.h "usr/$libdir/libagenthost.so" "usr/$libdir/cmake/pServer/pServerConfig.cmake" \
            "usr/$libdir/pkgconfig/pserver.pc" usr/share/doc/pserver-dev/copyright usr/share/doc/pserver-dev/changelog.gz; do
  grep -qx "\./$file" "$work/dev.list" || fail "pserver-dev lacks /$file"
done
! grep -q "include/\|cmake/\|pkgconfig/" "$work/runtime.list" || fail "pserver holds development files"
! grep -q "bin/\|html_docs\|pServerPlugin" "$work/dev.list" || fail "pserver-dev holds runtime files"
clash=$(comm -12 "$work/runtime.list" "$work/dev.list")
[ -z "$clash" ] || fail "both packages hold: $clash"
[ "$(dpkg-deb -f "$dev_deb" Depends)" = "pserver (= $(dpkg-deb -f "$runtime_deb" Version))" ] ||
  fail "pserver-dev does not depend on its pserver"

unpacked=$work/unpacked
dpkg-deb -x "$runtime_deb" "$unpacked"
dpkg-deb -x "$dev_deb" "$unpacked"
serve_with_no_options "$unpacked/usr/bin/pserver-agent" unpacked

# The packaged library through pkg-config, the way a Makefile would use it.
export PKG_CONFIG_PATH="$unpacked/usr/$libdir/pkgconfig"
pkg-config --exists pserver || fail "pkg-config does not find pserver"
c++ -std=c++20 "$source_dir/tests/install/consumer/consumer.cpp" -o "$work/pkg-consumer" \
  $(pkg-config --cflags --libs pserver) -Wl,-rpath,"$(pkg-config --variable=libdir pserver)" \
  >"$work/pkg-consumer.log" 2>&1 || { cat "$work/pkg-consumer.log"; fail "the pkg-config consumer did not build"; }
check_consumer "$work/pkg-consumer" pkg-config

# systemd's own check of the packaged unit, pointed at the unpacked agent; it reports problems (unknown
# keys, a bad type) as lines on a zero exit, so any output fails too.
unit=$work/pserver-agent.service
sed "s|^ExecStart=/usr/bin/pserver-agent\$|ExecStart=$unpacked/usr/bin/pserver-agent|" \
  "$unpacked/usr/lib/systemd/user/pserver-agent.service" >"$unit"
grep -qx "ExecStart=$unpacked/usr/bin/pserver-agent" "$unit" || fail "the packaged unit does not start /usr/bin/pserver-agent"
for key in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' WantedBy=default.target; do
  grep -qxF "$key" "$unit" || fail "the unit lacks $key"
done
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/xdg-runtime"
  verify=$(XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze --user verify --man=no "$unit" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
else
  echo "systemd-analyze is missing (Debian package systemd): the unit's keys were checked, not verified"
fi

! dpkg-query -W pserver >/dev/null 2>&1 || echo "note: a pserver package is installed on this machine"
dpkg-deb -f "$runtime_deb" Package Version | tr '\n' ' '
dpkg-deb -f "$dev_deb" Package Version | tr '\n' ' '
echo
echo "install test passed: agent served from $prefix and from the unpacked packages"
