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

# A report ends its process with a failure status, so the test fails at the first one; every report is
# also written to a file of its own, so that one in a child process (an agent a test started) fails the
# stage even when the test does not look at that child's exit status.
report_dir=$(mktemp -d /tmp/pserver-sanitizer-reports-XXXXXX)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=$report_dir/asan
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$report_dir/ubsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$report_dir/tsan

check_reports() {
  if compgen -G "$report_dir/*" >/dev/null; then
    for report in "$report_dir"/*; do
      echo "sanitizers: report $report:" >&2
      head -n 60 "$report" >&2
    done
    echo "sanitizers: reports kept in $report_dir" >&2
    return 1
  fi
}

browser_tests='^browser_'
tsan_tests='engine\.StartTest|engine\.LoopServing|engine\.KeptErrorReplies|engine\.ConnectionTest|engine\.CheckAcl\.Connections|engine\.Dispatcher|engine\.RequestBodyTest|MessageDispatcherTest'
tsan_tests+='|ReplyCorrelation|ReplyWait|ServiceProxyHandle|PluginIntegration|FrontTest|FrontLifecycleTest|AgentFront'
tsan_tests+='|Rfc6455Socket|SocketOrigin|DraftSocket|SocketTimeout|SocketShutdown|SocketPeerGone|SocketPeriodic|TlsSocket|JsonSocket|SharedMessage|AgentEvents|AgentStop|ChunkedFrames|PeerEnd'
tsan_tests+='|ReliableListener|HCServiceProxyWebSocketListener|SharedEvent|WebSocketManager|SampleUpdateServiceBusTest'
tsan_tests+='|reliability\.|PServerPluginTest|RealPluginTest|UIContextHolder|LoggerTest|ConfigurationStore'

for preset in $which; do
  start=$SECONDS
  case $preset in
    asan) selection=(-E "$browser_tests") ;;
    tsan) selection=(-R "$tsan_tests" -E "$browser_tests") ;;
    *) echo "sanitizers.sh: unknown preset $preset" >&2; exit 2 ;;
  esac
  dir_variable=${preset^^}_BUILD_DIR
  status=0
  if [ -n "${!dir_variable:-}" ]; then
    cmake --preset "$preset" -S "$repo_root" -B "${!dir_variable}" >/dev/null
    cmake --build "${!dir_variable}" -j "$jobs"
    ctest --test-dir "${!dir_variable}" --output-on-failure -j "$jobs" --timeout 300 "${selection[@]}" || status=$?
  else
    cmake --preset "$preset" -S "$repo_root" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs" --timeout 300 "${selection[@]}" || status=$?
  fi
  check_reports || status=1
  if ((status != 0)); then
    echo "sanitizers: $preset FAILED" >&2
    exit 1
  fi
  echo "sanitizers: $preset clean in $((SECONDS - start))s"
done
rmdir "$report_dir"
