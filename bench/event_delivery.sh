#!/usr/bin/env bash
# Event delivery: time from publishing an update-service event on the agent's bus to its frame arriving
# at the client, 40 open web sockets, 200 events per second for 10 s (BENCH_SOCKETS and BENCH_RATE change
# them: 1 000 and 20 is the other figure; its chart is event_delivery_1000.svg), beside the round trip of a bare
# TCP echo on loopback at the same rate in the same run. bench_event_delivery plays the agent (the
# plug-in loaded through PF_initPlugin) and holds the client sockets itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_missing gnuplot gnuplot-nox
build_targets bench_event_delivery pServerPlugin
sockets="${BENCH_SOCKETS:-40}"
rate="${BENCH_RATE:-200}"
"$build_dir/bin/bench_event_delivery" "$build_dir/lib/pServerPlugin.so" "$sockets" "$rate" "$load_seconds" \
    "$work_dir/samples.txt" >"$work_dir/figures.txt"
# Distribution of both, as the share of samples at or below each latency.
for kind in event echo; do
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
     "$work_dir/echo.cdf" using 1:2 with lines lw 2 lc rgb "#c07a30" title "TCP echo round trip"
GP
echo "cores: $(nproc); $sockets web sockets, $rate events/s for ${load_seconds} s"
cat "$work_dir/figures.txt"
