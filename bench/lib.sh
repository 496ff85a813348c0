# Shared pieces of the benchmark scripts: installing missing Debian packages, building the targets a
# script needs, starting the agent and nginx on 127.0.0.1 in a temporary folder, one bounded wrk load,
# and a bar chart drawn with gnuplot. Sourced, never run. Everything a script starts is recorded and
# stopped by its exit trap, by process id.

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo_root="$(cd "$bench_dir/.." && pwd)"
build_dir="${BUILD_DIR:-$repo_root/build}"
charts_dir="$bench_dir/charts"
load_seconds="${BENCH_SECONDS:-10}"
wrk_threads="${BENCH_WRK_THREADS:-4}"
clients="${BENCH_CLIENTS:-50}"
rounds="${BENCH_ROUNDS:-3}"

work_dir="$(mktemp -d /tmp/bench-pserver-XXXXXX)"
chmod 755 "$work_dir"
started_pids=()

bench_cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${started_pids[@]}"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work_dir"
}
trap bench_cleanup EXIT

# install_missing COMMAND PACKAGE ...: installs the packages when COMMAND is not found.
install_missing() {
    local command="$1"
    shift
    if ! command -v "$command" >/dev/null 2>&1 && ! [ -x "$command" ]; then
        echo "installing $*" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >/dev/null ||
            { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >/dev/null; }
    fi
}

install_header() {
    local header="$1"
    shift
    if ! [ -e "$header" ]; then
        install_missing /nonexistent/"$(basename "$header")" "$@"
    fi
}

# build_targets TARGET ...: configures the build folder (RelWithDebInfo) when it has no cache yet.
build_targets() {
    install_missing cmake cmake
    install_missing ninja ninja-build
    if ! [ -f "$build_dir/CMakeCache.txt" ]; then
        cmake -S "$repo_root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    # scripts/run.sh's build leaves the benchmarks out; they are asked for here.
    if ! grep -q '^PSERVER_BUILD_TESTS:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
        cmake -DPSERVER_BUILD_TESTS=ON "$build_dir" >/dev/null
    fi
    local type
    type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
    if [ "$type" != "RelWithDebInfo" ] && [ "$type" != "Release" ]; then
        echo "warning: $build_dir is a $type build; figures are meant for RelWithDebInfo" >&2
    fi
    cmake --build "$build_dir" --target "$@" >/dev/null
}

# start_agent DOCUMENT_ROOT [EXTRA OPTION ...]: starts pserver-agent; sets agent_pid and agent_port.
start_agent() {
    local docs="$1"
    shift
    mkdir -p "$work_dir/agent-conf" "$work_dir/agent-log"
    "$build_dir/bin/pserver-agent" --config-dir "$work_dir/agent-conf" --log-dir "$work_dir/agent-log" \
        --plugin "$build_dir/lib/pServerPlugin.so" --set "PServer/DocumentRoot=$docs/" "$@" \
        >"$work_dir/agent.out" 2>&1 &
    agent_pid=$!
    started_pids+=("$agent_pid")
    for _ in $(seq 100); do
        agent_port="$(sed -n 's|^Serving http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work_dir/agent.out")"
        [ -n "$agent_port" ] && return 0
        sleep 0.1
    done
    echo "the agent did not start:" >&2
    cat "$work_dir/agent.out" >&2
    exit 1
}

# free_port: a port on 127.0.0.1 that nothing listens on, outside the agent's pool.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_nginx DOCUMENT_ROOT: Debian's nginx with its usual worker count and access logging off (the
# engine keeps no access log either); sets nginx_port.
start_nginx() {
    local docs="$1"
    nginx_port="$(free_port)"
    mkdir -p "$work_dir/nginx"
    cat >"$work_dir/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work_dir/nginx/nginx.pid;
error_log $work_dir/nginx/error.log;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    sendfile on;
    client_body_temp_path $work_dir/nginx;
    proxy_temp_path $work_dir/nginx;
    fastcgi_temp_path $work_dir/nginx;
    uwsgi_temp_path $work_dir/nginx;
    scgi_temp_path $work_dir/nginx;
    server {
        listen 127.0.0.1:$nginx_port;
        root $docs;
    }
}
EOF
    nginx -p "$work_dir/nginx" -c "$work_dir/nginx/nginx.conf" 2>>"$work_dir/nginx/error.log" &
    started_pids+=("$!")
    for _ in $(seq 50); do
        (echo >"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nginx did not start:" >&2
    cat "$work_dir/nginx/error.log" >&2
    exit 1
}

# nginx_workers: how many worker processes the nginx started by start_nginx runs (one per core).
nginx_workers() {
    pgrep -c -P "$(cat "$work_dir/nginx/nginx.pid")" 2>/dev/null || echo "?"
}

# run_wrk NAME URL [wrk option ...]: one bounded load, one request per connection, a loopback Referer.
# Prints requests per second; refuses a run with errors or non-2xx replies, which would not be the
# figure asked for (a refused request is cheaper than a served one).
run_wrk() {
    local name="$1" url="$2"
    shift 2
    local origin
    origin="$(echo "$url" | sed 's|^\(http://[^/]*\)/.*|\1|')"
    wrk -t "$wrk_threads" -c "$clients" -d "${load_seconds}s" -H "Connection: close" \
        -H "Referer: $origin/ux/index.html" "$@" "$url" >"$work_dir/wrk-$name.txt" 2>&1
    local errors="Non-2xx\|Socket errors"
    # A reply that ends with the connection, without Content-Length (the front's service replies), is
    # counted by wrk as a read error although it was read whole: only other errors count then.
    if [ -n "${replies_end_at_close:-}" ]; then
        errors="Non-2xx\|Socket errors: connect [1-9]\|Socket errors: .*write [1-9]\|Socket errors: .*timeout [1-9]"
    fi
    if grep -q "$errors" "$work_dir/wrk-$name.txt"; then
        echo "$name: the load saw errors:" >&2
        cat "$work_dir/wrk-$name.txt" >&2
        exit 1
    fi
    awk '/^Requests\/sec:/ {print $2}' "$work_dir/wrk-$name.txt"
}

# run_one_request_load NAME METHOD PATH [HEADER ...] [--body TEXT]: requests per second of the agent
# under bench_one_request_load (one connection per request, replies read to their end, with or without
# Content-Length), $clients clients for $load_seconds s; refuses a run with errors, as run_wrk does.
run_one_request_load() {
    local name="$1" method="$2" path="$3"
    shift 3
    local origin="http://127.0.0.1:$agent_port"
    if ! "$build_dir/bin/bench_one_request_load" "$agent_port" "$load_seconds" "$clients" 5000000 "$method" "$path" \
        "Host: 127.0.0.1:$agent_port" "Referer: $origin/ux/index.html" "Connection: close" "$@" \
        >"$work_dir/load-$name.txt" 2>&1; then
        echo "$name: the load saw errors:" >&2
        cat "$work_dir/load-$name.txt" >&2
        exit 1
    fi
    awk '/^requests\/s:/ {print $2}' "$work_dir/load-$name.txt"
}

# bar_chart FILE TITLE YLABEL "LABEL VALUE" ...: a small SVG bar chart.
bar_chart() {
    local file="$1" title="$2" ylabel="$3"
    shift 3
    mkdir -p "$charts_dir"
    printf '%s\n' "$@" >"$work_dir/chart.dat"
    gnuplot <<EOF
set terminal svg size 480,300 font "sans,11"
set output "$file"
set title "$title"
set ylabel "$ylabel"
set style fill solid 0.6 border -1
set boxwidth 0.6
set yrange [0:*]
set offsets 0.3, 0.3, graph 0.15, 0
set grid ytics
unset key
plot "$work_dir/chart.dat" using 0:2:xtic(1) with boxes lc rgb "#4a7ab5", \
     "" using 0:2:(sprintf("%.0f", \$2)) with labels offset 0,0.7
EOF
}

# load_average: the one-minute load average of the machine, which other work on it drives.
load_average() {
    cut -d ' ' -f 1 /proc/loadavg
}

# alternating_rounds "URL_A [wrk option ...]" "URL_B [...]": rounds of A then B (the machine's other work then weighs on both
# alike); prints the median requests per second of A and of B. Each round's figures, its ratio A/B and
# the load average at its start go to $work_dir/rounds.txt.
alternating_rounds() {
    local a=() b=() round load
    : >"$work_dir/rounds.txt"
    for round in $(seq "$rounds"); do
        load="$(load_average)"
        # shellcheck disable=SC2086 # each argument is a URL and options, split on purpose
        a+=("$(run_wrk "a$round" $1)")
        # shellcheck disable=SC2086
        b+=("$(run_wrk "b$round" $2)")
        echo "round $round: ${a[-1]} | ${b[-1]} req/s, ratio $(ratio "${a[-1]}" "${b[-1]}"), load average $load" \
            >>"$work_dir/rounds.txt"
    done
    echo "$(median "${a[@]}") $(median "${b[@]}")"
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

bench_prerequisites() {
    install_missing wrk wrk
    install_missing nginx nginx
    install_missing gnuplot gnuplot-nox
    install_missing python3 python3
}

# static_files_figure LABEL BYTES CHART: the same file from the agent and from nginx, the same load.
static_files_figure() {
    local label="$1" bytes="$2" chart="$3"
    bench_prerequisites
    build_targets pserver-agent pServerPlugin
    local docs="$work_dir/docs"
    mkdir -p "$docs/ux"
    head -c "$bytes" /dev/urandom >"$docs/ux/file.bin"
    chmod -R a+rX "$docs"
    start_agent "$docs"
    start_nginx "$docs"
    local agent_url="http://127.0.0.1:$agent_port/ux/file.bin"
    local nginx_url="http://127.0.0.1:$nginx_port/ux/file.bin"
    # Each server must hand out the whole file before its figure means anything.
    for url in "$agent_url" "$nginx_url"; do
        local got
        got="$(curl -s -H "Referer: ${url%/ux/*}/ux/index.html" "$url" | wc -c)"
        [ "$got" = "$bytes" ] || { echo "$url gave $got bytes, not $bytes" >&2; exit 1; }
    done
    BENCH_SECONDS=2 run_wrk warm-agent "$agent_url" >/dev/null
    BENCH_SECONDS=2 run_wrk warm-nginx "$nginx_url" >/dev/null
    local agent_rps nginx_rps
    agent_rps="$(alternating_rounds "$agent_url" "$nginx_url")"
    nginx_rps="${agent_rps#* }"
    agent_rps="${agent_rps% *}"
    local agent_mibs nginx_mibs
    agent_mibs="$(awk -v r="$agent_rps" -v b="$bytes" 'BEGIN { printf "%.1f", r * b / 1048576 }')"
    nginx_mibs="$(awk -v r="$nginx_rps" -v b="$bytes" 'BEGIN { printf "%.1f", r * b / 1048576 }')"
    bar_chart "$charts_dir/$chart" "$label file, $clients clients, one request per connection" "requests/s" \
        "pserver $agent_rps" "nginx $nginx_rps"
    echo "cores: $(nproc) (nginx: $(nginx_workers) worker processes); load: $rounds alternating rounds of ${load_seconds} s (median), $clients clients, $wrk_threads wrk threads, Connection: close"
    echo "pserver | nginx per round:"
    cat "$work_dir/rounds.txt"
    echo "pserver $label: $agent_rps req/s ($agent_mibs MiB/s of file data)"
    echo "nginx   $label: $nginx_rps req/s ($nginx_mibs MiB/s of file data)"
    echo "ratio pserver/nginx: $(ratio "$agent_rps" "$nginx_rps")"
}

# start_service_agent: the agent with the sample update service, a 4 KiB file beside the UI, and one UI
# session; sets svc_url, static_url and the wrk script for the service call.
start_service_agent() {
    local docs="$work_dir/docs"
    mkdir -p "$docs/ux"
    head -c 4096 /dev/urandom >"$docs/ux/file.bin"
    start_agent "$docs"
    local origin="http://127.0.0.1:$agent_port"
    local session
    session="$(curl -s -H "Referer: $origin/ux/index.html" -d "domId=bench" \
        "$origin/UpdateServiceProxySkeleton/init.svc" | sed -n 's/.*"uisessionid":"\([^"]*\)".*/\1/p')"
    [ -n "$session" ] || { echo "init.svc gave no session" >&2; exit 1; }
    svc_url="$origin/UpdateServiceProxySkeleton/getUIState.svc"
    static_url="$origin/ux/file.bin"
    local reply
    reply="$(curl -s -H "Referer: $origin/ux/index.html" -d "uiSessionId=$session" "$svc_url")"
    case "$reply" in
        *'"statuscode":"0"'*) ;;
        *) echo "getUIState.svc failed: $reply" >&2; exit 1 ;;
    esac
    svc_reply_bytes="${#reply}"
    svc_body="uiSessionId=$session"
    svc_script="$work_dir/service-call.lua"
    cat >"$svc_script" <<LUA
wrk.method = "POST"
wrk.body = "uiSessionId=$session"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
}

# peak_rss_kib PID: the process's peak resident size so far (VmHWM).
peak_rss_kib() {
    awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}
