#!/bin/sh
# Runs the browser tests: installs playwright-core and axe-core from the committed lock file when either
# is missing, then node's test runner. Arguments: the pserver-agent program, the pServerPlugin.so it
# loads, and the test files to run (all of them when none is named).
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 PSERVER_AGENT PSERVER_PLUGIN [TEST_FILE...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
PSERVER_AGENT=$1
PSERVER_PLUGIN=$2
shift 2
export PSERVER_AGENT PSERVER_PLUGIN
cd "$here"
if [ ! -f node_modules/playwright-core/package.json ] || [ ! -f node_modules/axe-core/package.json ]; then
  npm ci --no-audit --no-fund
fi
if [ $# -eq 0 ]; then
  set -- update-centre.test.mjs accessibility.test.mjs media-types.test.mjs same-origin.test.mjs
fi
exec node --test "$@"
