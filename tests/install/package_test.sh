#!/usr/bin/env bash
# Tries the Debian packages that scripts/package.sh wrote into BUILD_DIR as Debian and an administrator
# would: lintian (every tag, pedantic and experimental ones too) finds nothing that the packages' own
# override files do not name; each package holds what it should and no path lies in two; the binaries
# are stripped, their debug symbols in the -dbgsym packages under their build ids, and they carry
# Debian's hardening (hardening-check); the library has its shlibs, symbols and ldconfig trigger and no
# maintainer script; the agent unpacked from the packages serves, and systemd accepts the packaged unit.
# Nothing is installed into the machine.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$1
source_dir=$2
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/pserver-package.XXXXXX")
source "$source_dir/tests/install/agent_checks.sh"
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(dpkg-parsechangelog -l "$source_dir/cmake/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
packages=(pserver libagenthost1 pserver-dev pserver-dbgsym libagenthost1-dbgsym)
declare -A deb
for package in "${packages[@]}"; do
  deb[$package]=$build_dir/${package}_${version}_${arch}.deb
  [ -f "${deb[$package]}" ] || fail "no ${package}_${version}_${arch}.deb in $build_dir"
done

# Any tag lintian prints (E, W, I, P, X) fails, unused overrides among them.
status=0
lintian -EvIL +pedantic --fail-on error,warning,info,pedantic,experimental "${deb[@]}" \
  >"$work/lintian.out" 2>&1 || status=$?
grep -v '^N: \|^running with root privileges' "$work/lintian.out" || true
! grep -q '^[EWIPXC]: ' "$work/lintian.out" || fail "lintian found tags that no override names"
[ "$status" = 0 ] || { cat "$work/lintian.out"; fail "lintian exited $status"; }

contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
for package in "${packages[@]}"; do contents "${deb[$package]}" >"$work/$package.list"; done
expect() {
  local package=$1 file
  shift
  for file in "$@"; do
    grep -qx "\./$file" "$work/$package.list" || fail "$package lacks /$file"
  done
}
expect pserver usr/bin/pserver-agent "usr/$libdir/pserver/pServerPlugin.so" usr/share/pserver/html_docs/ux/index.html \
  usr/lib/systemd/user/pserver-agent.service usr/share/man/man1/pserver-agent.1.gz
expect libagenthost1 "usr/$libdir/libagenthost.so.1" "usr/$libdir/libagenthost.so.1.0.0"
expect pserver-dev usr/include/pserver/MessageDispatcher.h "usr/$libdir/libagenthost.so" \
  "usr/$libdir/cmake/pServer/pServerConfig.cmake" "usr/$libdir/pkgconfig/pserver.pc"
for package in pserver libagenthost1 pserver-dev; do
  expect "$package" "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz" \
    "usr/share/doc/$package/changelog.gz"
done
! grep -q "libagenthost" "$work/pserver.list" || fail "pserver holds the library"
! grep -q "include/\|cmake/\|pkgconfig/" "$work/pserver.list" "$work/libagenthost1.list" || fail "development files outside pserver-dev"
clash=$(sort "$work"/*.list | uniq -d)
[ -z "$clash" ] || fail "more than one package holds: $clash"
[ "$(dpkg-deb -f "${deb[pserver-dev]}" Depends)" = "libagenthost1 (= $version)" ] ||
  fail "pserver-dev does not depend on its libagenthost1"
dpkg-deb -f "${deb[pserver]}" Depends | grep -q "libagenthost1 (>= " || fail "pserver does not depend on libagenthost1"

# The library's control files: the trigger instead of maintainer scripts calling ldconfig.
dpkg-deb -e "${deb[libagenthost1]}" "$work/control-lib"
[ "$(cat "$work/control-lib/shlibs")" = "libagenthost 1 libagenthost1 (>= ${version%-*})" ] || fail "shlibs: $(cat "$work/control-lib/shlibs")"
grep -qx "libagenthost.so.1 libagenthost1 #MINVER#" "$work/control-lib/symbols" || fail "no symbols file"
grep -qx "activate-noawait ldconfig" "$work/control-lib/triggers" || fail "no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control-lib/$script" ] || fail "libagenthost1 has a $script"
done

unpacked=$work/unpacked
for package in "${packages[@]}"; do dpkg-deb -x "${deb[$package]}" "$unpacked"; done
binaries=(usr/bin/pserver-agent "usr/$libdir/pserver/pServerPlugin.so" "usr/$libdir/libagenthost.so.1.0.0")
for binary in "${binaries[@]}"; do
  file -b "$unpacked/$binary" | grep -q ', stripped' || fail "/$binary is not stripped"
  id=$(readelf -n "$unpacked/$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug=$unpacked/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || fail "no debug symbols of /$binary (build id $id)"
  # (readelf complains that a program's debug file has no interpreter: its sections are only named there.)
  readelf -S "$debug" >"$work/sections" 2>/dev/null || true
  grep -q '\.debug_info' "$work/sections" || fail "$debug holds no .debug_info"
done
# Every check of hardening-check must pass for each binary (a library needs no PIE, it says so), but
# control-flow protection: the code is built for it, yet Debian 12's C start files (Scrt1.o, crti.o,
# crtn.o) lack the IBT and SHSTK marks, so no program linked there carries them. Stack clash protection
# shows as "unknown" in a binary whose functions need no probed stack frame; hardening-check lets that
# pass.
status=0
hardening-check --nocfprotection "${binaries[@]/#/$unpacked/}" >"$work/hardening.out" 2>"$work/hardening.err" || status=$?
sed "s|$unpacked||" "$work/hardening.out"
[ "$status" = 0 ] || { cat "$work/hardening.err"; fail "hardening-check exited $status"; }

serve_with_no_options "$unpacked/usr/bin/pserver-agent" unpacked
unit=$work/pserver-agent.service
grep -qx "ExecStart=/usr/bin/pserver-agent" "$unpacked/usr/lib/systemd/user/pserver-agent.service" ||
  fail "the packaged unit does not start /usr/bin/pserver-agent"
sed "s|^ExecStart=/usr/bin/pserver-agent\$|ExecStart=$unpacked/usr/bin/pserver-agent|" \
  "$unpacked/usr/lib/systemd/user/pserver-agent.service" >"$unit"
verify_unit "$unit" "$unpacked/usr/bin/pserver-agent"

! dpkg-query -W pserver >/dev/null 2>&1 || echo "note: a pserver package is installed on this machine"
for package in "${packages[@]}"; do
  printf '%-40s %9s bytes, installed %6s KiB\n' "$(basename "${deb[$package]}")" "$(stat -c %s "${deb[$package]}")" \
    "$(dpkg-deb -f "${deb[$package]}" Installed-Size)"
done
echo "package test passed: lintian clean, stripped and hardened binaries, agent served from the unpacked packages"
