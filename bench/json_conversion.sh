#!/usr/bin/env bash
# JSON conversion: MB/s of Xml2Json::convert on 2 KiB, 20 KiB and 200 KiB update-service replies (plain,
# and with attributes and empty-element tags) beside pugixml parsing the same documents, Google Benchmark,
# all in one run with their repetitions interleaved at random so that the machine's other work weighs on
# each alike. Linearity: the rate on
# the largest plain document over the rate on the smallest (1.0 is perfectly linear).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
install_missing gnuplot gnuplot-nox
install_missing python3 python3
install_header /usr/include/benchmark/benchmark.h libbenchmark-dev
install_header /usr/include/pugixml.hpp libpugixml-dev
# A build folder configured before Google Benchmark was installed must look for it again.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q '^benchmark_DIR:PATH=/' "$build_dir/CMakeCache.txt"; then
    cmake "$build_dir" >/dev/null
fi
build_targets bench_json_conversion
"$build_dir/bin/bench_json_conversion" --benchmark_min_time="${BENCH_MIN_TIME:-0.5}" \
    --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
    --benchmark_format=json >"$work_dir/json.json" 2>"$work_dir/json.err"
python3 - "$work_dir/json.json" "$work_dir/chart.dat" >"$work_dir/figures.txt" <<'PY'
import json, sys, statistics
runs = json.load(open(sys.argv[1]))["benchmarks"]
rates = {}
for run in runs:
    if run.get("run_type") != "iteration":
        continue
    name, size, kind = run["run_name"].split("/")
    rates.setdefault((name, int(size), int(kind)), []).append(run["bytes_per_second"] / 1e6)
def rate(name, size, kind):
    return statistics.median(rates[(name, size, kind)]) if (name, size, kind) in rates else None
sizes = sorted({size for _, size, _ in rates})
kinds = {0: "plain", 1: "attributes"}
with open(sys.argv[2], "w") as chart:
    for kind, label in kinds.items():
        for size in sizes:
            ours = rate("convertWithXml2Json", size, kind)
            peer = rate("parseWithPugixml", size, kind)
            if kind == 0:
                chart.write(f"{size // 1024}KiB {ours:.1f} {peer:.1f}\n")
            line = f"{label:>10} {size // 1024:>3} KiB: Xml2Json::convert {ours:7.1f} MB/s, pugixml parse {peer:7.1f} MB/s, ratio {ours / peer:.3f}"
            print(line)
first = rate("convertWithXml2Json", sizes[0], 0)
last = rate("convertWithXml2Json", sizes[-1], 0)
print(f"linearity (MB/s at {sizes[-1] // 1024} KiB over MB/s at {sizes[0] // 1024} KiB, plain): {last / first:.2f}")
PY
mkdir -p "$charts_dir"
gnuplot <<GP
set terminal svg size 520,300 font "sans,11"
set output "$charts_dir/json_conversion.svg"
set title "XML input MB/s by document size"
set ylabel "MB/s"
set logscale y
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.6 border -1
set key top left horizontal
set yrange [10:5000]
set grid ytics
plot "$work_dir/chart.dat" using 2:xtic(1) title "Xml2Json::convert" lc rgb "#4a7ab5", \
     "" using 3 title "pugixml parse" lc rgb "#c07a30"
GP
echo "cores: $(nproc); median of ${BENCH_REPETITIONS:-5} interleaved repetitions, MB/s of XML input"
cat "$work_dir/figures.txt"
