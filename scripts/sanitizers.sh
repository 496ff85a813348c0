#!/usr/bin/env bash
# Builds the asan preset (AddressSanitizer with UndefinedBehaviorSanitizer) and runs the whole test suite
# under it, then builds the tsan preset and runs the concurrency-heavy tests under ThreadSanitizer:
# engine start and stop, the bus, web sockets, concurrent and waiting calls, the agent with the real
# plug-in. The browser tests (Node and Chromium) are left out. Exits non-zero on any failure or report.
# SANITIZERS=asan or SANITIZERS=tsan runs one of the two; ASAN_BUILD_DIR / TSAN_BUILD_DIR build elsewhere
# than the presets' folders.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
which=${SANITIZERS:-asan tsan}
jobs=$(nproc)

# Reports end the process with a failure status, so a test (or an agent child whose exit status and
# error output a test checks) fails on the first one.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

browser_tests='^browser_'
tsan_tests='engine\.StartTest|engine\.ConnectionTest|engine\.CheckAcl\.Connections|MessageDispatcherTest'
tsan_tests+='|ReplyCorrelation|ServiceProxyHandle|PluginIntegration|FrontTest|FrontLifecycleTest|AgentFront'
tsan_tests+='|Rfc6455Socket|DraftSocket|SocketTimeout|SocketShutdown|SocketPeerGone|JsonSocket|AgentEvents|AgentStop'
tsan_tests+='|ReliableListener|HCServiceProxyWebSocketListener|WebSocketManager|SampleUpdateServiceBusTest'
tsan_tests+='|reliability\.|PServerPluginTest|RealPluginTest|UIContextHolder|LoggerTest'

for preset in $which; do
  start=$SECONDS
  case $preset in
    asan) selection=(-E "$browser_tests") ;;
    tsan) selection=(-R "$tsan_tests" -E "$browser_tests") ;;
    *) echo "sanitizers.sh: unknown preset $preset" >&2; exit 2 ;;
  esac
  dir_variable=${preset^^}_BUILD_DIR
  if [ -n "${!dir_variable:-}" ]; then
    cmake --preset "$preset" -S "$repo_root" -B "${!dir_variable}" >/dev/null
    cmake --build "${!dir_variable}" -j "$jobs"
    ctest --test-dir "${!dir_variable}" --output-on-failure -j "$jobs" --timeout 300 "${selection[@]}"
  else
    cmake --preset "$preset" -S "$repo_root" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 300 "${selection[@]}"
  fi
  echo "sanitizers: $preset clean in $((SECONDS - start))s"
done
