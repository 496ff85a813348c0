#!/usr/bin/env bash
# A check for updates on the PackageKit service: the time from the checkForUpdates call to the list
# (getStatusContent answering with the updates found, as the page asks for it when CheckFinished
# arrives), against `pkcon refresh` followed by `pkcon get-updates` on the same packagekitd (dummy
# backend) in the same minutes, rounds alternating. The daemons are private (tests/packagekit's
# packagekit_daemons starts them around this script); needs root. The agent polls nothing: the script asks getUIState every 20 ms
# to see the check end, so the figure is at most 20 ms late.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
if [ "${PSERVER_PACKAGEKIT_INSIDE:-}" != 1 ]; then
    build_targets pserver-agent pServerPlugin packagekit_daemons
    rm -rf "$work_dir"  # this process is replaced; the run inside has a work folder of its own
    exec "$build_dir/bin/packagekit_daemons" env PSERVER_PACKAGEKIT_INSIDE=1 "${BASH_SOURCE[0]}" "$@"
fi
start_agent "$repo_root/html_docs" --update-service packagekit
origin="http://127.0.0.1:$agent_port"
svc() {
    curl -s -H "Referer: $origin/ux/index.html" -d "uiSessionId=$session${2:+&$2}" \
        "$origin/UpdateServiceProxySkeleton/$1.svc"
}
session="$(curl -s -H "Referer: $origin/ux/index.html" -d "domId=bench" \
    "$origin/UpdateServiceProxySkeleton/init.svc" | sed -n 's/.*"uisessionid":"\([^"]*\)".*/\1/p')"
[ -n "$session" ] || { echo "init.svc gave no session" >&2; exit 1; }

now() { date +%s.%N; }
agent_check() {
    local start end
    start="$(now)"
    svc checkForUpdates >/dev/null
    for _ in $(seq 3000); do
        svc getUIState | grep -q '"servicestate":"idle"' && break
        sleep 0.02
    done
    svc getStatusContent | grep -q '"id":"powertop;' || { echo "the list lacks powertop" >&2; exit 1; }
    end="$(now)"
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}
pkcon_check() {
    local start end
    start="$(now)"
    pkcon refresh >/dev/null
    pkcon get-updates | grep -q powertop || { echo "pkcon lists no powertop" >&2; exit 1; }
    end="$(now)"
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}
agent_rounds=()
pkcon_rounds=()
for round in $(seq "$rounds"); do
    agent_rounds+=("$(agent_check)")
    pkcon_rounds+=("$(pkcon_check)")
done
agent_median="$(printf '%s\n' "${agent_rounds[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")"
pkcon_median="$(printf '%s\n' "${pkcon_rounds[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")"
echo "agent check, call to list (s): ${agent_rounds[*]} (median $agent_median)"
echo "pkcon refresh + get-updates (s): ${pkcon_rounds[*]} (median $pkcon_median)"
echo "$agent_median $pkcon_median" | awk '{ printf "ratio %.3f (bound 1.2)\n", $1 / $2 }'
