#!/bin/sh
# Runs the browser tests: installs playwright-core and axe-core from the committed lock file when either
# is missing, then node's test runner. Arguments: the pserver-agent program, the pServerPlugin.so it
# loads, and the test files to run (all of them when none is named). With --install alone it only
# installs, so that scripts/test.sh can fetch the packages before the tests run in a network namespace
# that reaches no registry.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
install_packages() {
  if [ ! -f "$here/node_modules/playwright-core/package.json" ] || [ ! -f "$here/node_modules/axe-core/package.json" ]; then
    (cd "$here" && npm ci --no-audit --no-fund)
  fi
}
if [ "${1:-}" = "--install" ]; then
  install_packages
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 PSERVER_AGENT PSERVER_PLUGIN [TEST_FILE...] | $0 --install" >&2
  exit 2
fi
PSERVER_AGENT=$1
PSERVER_PLUGIN=$2
shift 2
export PSERVER_AGENT PSERVER_PLUGIN
cd "$here"
install_packages
if [ $# -eq 0 ]; then
  set -- update-centre.test.mjs accessibility.test.mjs media-types.test.mjs same-origin.test.mjs keep-alive.test.mjs
fi
exec node --test "$@"
