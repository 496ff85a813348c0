#!/usr/bin/env bash
# Event delivery: time from publishing an update-service event on the agent's bus to its frame arriving
# at the client, 40 open web sockets, 200 events per second for 10 s (BENCH_SOCKETS and BENCH_RATE change
# them: 1 000 and 20 is the other figure; its chart is event_delivery_1000.svg). In the same run, beside
# it: the round trip of a bare TCP echo on loopback at the same rate, and the floor (bench_event_floor:
# its publisher hands each tick to one thread, as the bus hands an event to the bus thread that runs the
# plug-in's one sink, and that thread wakes as many writer threads as the agent has web socket loops for
# that many sockets, which write frames of the same size to as many plain loopback sockets), in
# alternating rounds. Both are timed from their publisher: the ratio is of the end-to-end figures. bench_event_delivery plays the agent (the plug-in
# loaded through PF_initPlugin) and holds the client sockets itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_missing gnuplot gnuplot-nox
build_targets bench_event_delivery bench_event_floor pServerPlugin
sockets="${BENCH_SOCKETS:-40}"
rate="${BENCH_RATE:-200}"
# percentile_of FILE KIND Q: the Q quantile of KIND's samples in FILE.
percentile_of() {
    awk -v k="$2" '$1 == k { print $2 }' "$1" | sort -g |
        awk -v q="$3" '{ v[NR] = $1 } END { print v[int(q * (NR - 1)) + 1] }'
}
# Rounds alternate the agent and the floor (BENCH_ROUNDS, 3 by default), as the other scripts alternate
# the two servers: the machine's pace drifts over tens of seconds, and a single pair of runs mostly
# measures that drift. Each round prints its own ratios; the last lines give their medians.
p50_ratios=() p99_ratios=()
: >"$work_dir/samples.txt"
for round in $(seq "$rounds"); do
    load="$(load_average)"
    "$build_dir/bin/bench_event_delivery" "$build_dir/lib/pServerPlugin.so" "$sockets" "$rate" "$load_seconds" \
        "$work_dir/samples-$round.txt" >"$work_dir/figures-$round.txt"
    # The floor: the same sockets, rate, time and frame size, written by as many threads as the agent has
    # web socket loops serving that many sockets (a loop takes 64 before the next starts, at most 4).
    frame_bytes="${BENCH_FLOOR_FRAME_BYTES:-$(sed -n 's/^frame size: \([0-9]*\) bytes$/\1/p' "$work_dir/figures-$round.txt")}"
    floor_threads="${BENCH_FLOOR_THREADS:-$(( (sockets + 63) / 64 < 4 ? (sockets + 63) / 64 : 4 ))}"
    "$build_dir/bin/bench_event_floor" "$sockets" "$rate" "$load_seconds" "$floor_threads" "$frame_bytes" \
        "$work_dir/floor-$round.txt" >"$work_dir/floor-figures-$round.txt"
    cat "$work_dir/samples-$round.txt" "$work_dir/floor-$round.txt" >"$work_dir/round-$round.txt"
    cat "$work_dir/round-$round.txt" >>"$work_dir/samples.txt"
    round_file="$work_dir/round-$round.txt"
    a50="$(percentile_of "$round_file" event 0.5)" f50="$(percentile_of "$round_file" floor 0.5)"
    a99="$(percentile_of "$round_file" event 0.99)" f99="$(percentile_of "$round_file" floor 0.99)"
    p50_ratios+=("$(ratio "$a50" "$f50")") p99_ratios+=("$(ratio "$a99" "$f99")")
    echo "round $round: p50 $a50 | $f50 us, ratio ${p50_ratios[-1]}; p99 $a99 | $f99 us, ratio ${p99_ratios[-1]}; load average $load" \
        >>"$work_dir/rounds.txt"
done
# Distribution of all three, as the share of samples at or below each latency.
for kind in event echo floor; do
    awk -v k="$kind" '$1 == k { print $2 }' "$work_dir/samples.txt" | sort -g |
        awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i += (NR > 2000 ? int(NR / 2000) : 1)) print v[i] / 1000, i / NR; print v[NR] / 1000, 1 }' \
            >"$work_dir/$kind.cdf"
done
mkdir -p "$charts_dir"
chart="$charts_dir/event_delivery.svg"
[ "$sockets" = 40 ] || chart="$charts_dir/event_delivery_$sockets.svg"
gnuplot <<GP
set terminal svg size 520,300 font "sans,11"
set output "$chart"
set title "event delivery ($sockets sockets, $rate events/s) vs TCP echo round trip"
set xlabel "ms"
set ylabel "share of samples"
set logscale x
set grid
set key bottom right
plot "$work_dir/event.cdf" using 1:2 with lines lw 2 lc rgb "#4a7ab5" title "bus to frame at client", \
     "$work_dir/floor.cdf" using 1:2 with lines lw 2 lc rgb "#5a9a50" title "floor: plain writes, same threads", \
     "$work_dir/echo.cdf" using 1:2 with lines lw 2 lc rgb "#c07a30" title "TCP echo round trip"
GP
echo "cores: $(nproc); $sockets web sockets, $rate events/s for ${load_seconds} s, $rounds alternating rounds"
cat "$work_dir/figures-1.txt"
cat "$work_dir/floor-figures-1.txt"
cat "$work_dir/rounds.txt"
echo "ratio event/floor, median of the rounds: p50 $(median "${p50_ratios[@]}"), p99 $(median "${p99_ratios[@]}")"
