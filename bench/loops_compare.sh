#!/usr/bin/env bash
# Two builds of the agent side by side against nginx, in the same minutes: this tree's (BUILD_DIR, or
# build/) and another's (OTHER_BUILD_DIR, e.g. main's tip built elsewhere). Each round runs every load
# on the three servers in turn (this tree, the other, nginx) and prints requests per second, the median
# and the p99 latency, with the ratios to nginx and the load average: 4 KiB kept alive at 50 and 1 000
# clients and one client, 64 KiB and 1 MiB kept alive at 50 clients, 4 KiB one request per connection at
# 50 clients. BENCH_SECONDS (3 by default) per load, BENCH_ROUNDS (3) rounds.
set -euo pipefail
export BENCH_SECONDS="${BENCH_SECONDS:-3}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
other_build="${OTHER_BUILD_DIR:?set OTHER_BUILD_DIR to the build folder of the other tree}"
bench_prerequisites
build_targets pserver-agent pServerPlugin
docs="$work_dir/docs"
mkdir -p "$docs/ux"
head -c 4096 /dev/urandom >"$docs/ux/4k.bin"
head -c 65536 /dev/urandom >"$docs/ux/64k.bin"
head -c 1048576 /dev/urandom >"$docs/ux/1m.bin"
chmod -R a+rX "$docs"
# Room for 1 000 clients in both agents (and nginx's workers).
ulimit -n 8192
start_agent "$docs"
this_port="$agent_port"
saved_build="$build_dir" saved_work="$work_dir"
build_dir="$other_build" work_dir="$saved_work/other"
mkdir -p "$work_dir"
start_agent "$docs"
other_port="$agent_port"
build_dir="$saved_build" work_dir="$saved_work"
start_nginx "$docs"

# load NAME PORT PATH CONNECTIONS THREADS [wrk option ...]: "rps p50_us p99_us".
load() {
    local name="$1" port="$2" path="$3" connections="$4" threads="$5"
    shift 5
    local out="$work_dir/wrk-$name.txt"
    wrk -t "$threads" -c "$connections" -d "${load_seconds}s" --latency \
        -H "Referer: http://127.0.0.1:$port/ux/index.html" "$@" "http://127.0.0.1:$port/ux/$path" >"$out" 2>&1
    if grep -q "Non-2xx\|Socket errors" "$out"; then
        echo "$name: the load saw errors:" >&2
        cat "$out" >&2
        exit 1
    fi
    awk 'function us(v) { f = 1; if (v ~ /ms$/) f = 1000; else if (v ~ /us$/) f = 1; else if (v ~ /s$/) f = 1000000;
                          sub(/[a-z]+$/, "", v); return v * f }
         /^Requests\/sec:/ { r = $2 } $1 == "50%" { m = us($2) } $1 == "99%" { p = us($2) }
         END { printf "%s %.1f %.1f\n", r, m, p }' "$out"
}

cases=("4k-50:4k.bin:50:4" "4k-1000:4k.bin:1000:4" "4k-1:4k.bin:1:1" "64k-50:64k.bin:50:4" "1m-50:1m.bin:50:4"
       "close-50:4k.bin:50:4:close")
for c in "${cases[@]}"; do
    IFS=: read -r name path connections threads mode <<<"$c"
    BENCH_SECONDS=1 load "warm-$name" "$this_port" "$path" "$connections" "$threads" >/dev/null
    BENCH_SECONDS=1 load "warm-$name" "$other_port" "$path" "$connections" "$threads" >/dev/null
    BENCH_SECONDS=1 load "warm-$name" "$nginx_port" "$path" "$connections" "$threads" >/dev/null
done
echo "cores: $(nproc) (nginx: $(nginx_workers) worker processes); $rounds rounds of ${load_seconds} s per load"
echo "columns: requests/s, p50 us, p99 us for this tree | other tree | nginx; ratios this/nginx and other/nginx"
for round in $(seq "$rounds"); do
    for c in "${cases[@]}"; do
        IFS=: read -r name path connections threads mode <<<"$c"
        extra=()
        [ "$mode" = close ] && extra=(-H "Connection: close")
        avg="$(load_average)"
        read -r tr tm tp <<<"$(load "this-$name-$round" "$this_port" "$path" "$connections" "$threads" "${extra[@]}")"
        read -r orr om op <<<"$(load "other-$name-$round" "$other_port" "$path" "$connections" "$threads" "${extra[@]}")"
        read -r nr nm np <<<"$(load "nginx-$name-$round" "$nginx_port" "$path" "$connections" "$threads" "${extra[@]}")"
        echo "round $round $name: $tr $tm $tp | $orr $om $op | $nr $nm $np; rps $(ratio "$tr" "$nr") / $(ratio "$orr" "$nr"), p50 $(ratio "$tm" "$nm") / $(ratio "$om" "$nm"), p99 $(ratio "$tp" "$np") / $(ratio "$op" "$np"); load average $avg"
    done
done
