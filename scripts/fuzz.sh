#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and UndefinedBehaviorSanitizer,
# coverage on every library they reach) in build-fuzz/ and runs each one for a bounded time, several at
# once, from its seed corpus. Fails when a target crashes, leaks, trips a sanitizer or a check. New inputs
# and crash files go to a temporary folder (its path is printed on failure), never into the tree.
# Options: FUZZ_SECONDS (default 30) per target, FUZZ_JOBS (default: every target at once), FUZZ_BUILD_DIR.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${FUZZ_BUILD_DIR:-$repo_root/build-fuzz}
seconds=${FUZZ_SECONDS:-30}
corpus_root=$repo_root/tests/fuzz/corpus

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "fuzz.sh: $tool is missing (packages clang, libclang-rt-14-dev)" >&2; exit 1; }
done

CC=clang CXX=clang++ cmake -S "$repo_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPSERVER_SANITIZE=address -DPSERVER_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build_dir" --target fuzz_targets -j "$(nproc)"

targets=()
for dir in "$corpus_root"/*/; do
  targets+=("$(basename "$dir")")
done
jobs=${FUZZ_JOBS:-${#targets[@]}}

work=$(mktemp -d /tmp/pserver-fuzz-XXXXXX)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_target() {
  local target=$1
  mkdir -p "$work/$target"
  # The first folder collects what this run finds; the seeds are only read.
  if "$build_dir/bin/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$target-" "$work/$target" "$corpus_root/$target" \
      >"$work/$target.log" 2>&1; then
    echo "fuzz: $target clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $target FAILED, log $work/$target.log" >&2
    grep -E -m 20 'ERROR|SUMMARY|check failed|runtime error|Test unit written' "$work/$target.log" >&2 || true
    return 1
  fi
}

failed=0
running=0
pids=()
for target in "${targets[@]}"; do
  [ -x "$build_dir/bin/$target" ] || { echo "fuzz: no target built for corpus $target" >&2; failed=1; continue; }
  run_target "$target" &
  pids+=($!)
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done

if ((failed)); then
  echo "fuzz: failures; inputs and logs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzz: every target ran ${seconds}s without a finding"
