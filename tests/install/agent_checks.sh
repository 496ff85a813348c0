# Sourced by install_test.sh and package_test.sh: the checks an installed agent must pass wherever its tree
# lies. The sourcing script sets work (its temporary folder) and libdir (lib/<multiarch>) and kills
# agent_pid on exit.
agent_pid=""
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

# verify_unit UNIT AGENT: systemd's own check of a user unit whose ExecStart names AGENT; it reports
# problems (unknown keys, a bad type) as lines on a zero exit, so any output fails too. Then systemd's
# score of the unit's sandbox (offline, from the file alone) must stay at 6.2 or below, where the
# sandboxing options the agent can live with bring it; the unit without them scores 9.8.
verify_unit() {
  local unit=$1 agent=$2
  grep -qx "ExecStart=$agent" "$unit" || fail "the unit does not start $agent"
  for key in Type=notify 'ExecReload=/bin/kill -HUP $MAINPID' WantedBy=default.target; do
    grep -qxF "$key" "$unit" || fail "the unit lacks $key"
  done
  if command -v systemd-analyze >/dev/null; then
    mkdir -p -m 700 "$work/xdg-runtime"
    local verify
    verify=$(XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze --user verify --man=no "$unit" 2>&1) ||
      fail "systemd-analyze verify: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
    local status=0
    XDG_RUNTIME_DIR="$work/xdg-runtime" systemd-analyze --user security --offline=yes --threshold=62 "$unit" \
      >"$work/security.out" 2>&1 || status=$?
    tail -n 1 "$work/security.out"
    [ "$status" = 0 ] || fail "the unit's exposure is above 6.2"
  else
    echo "systemd-analyze is missing (Debian package systemd): the unit's keys were checked, not verified"
  fi
}
