#!/usr/bin/env bash
# The leak tracker's cost against peers doing the same work, in paired
# interleaved rounds: each round runs every configuration once, in turn, on
# the same workload, and each configuration's time is divided by the plain
# run of that round. Printed per workload: min/median/max of each ratio, for
# the workload's wall time and its CPU time (on a shared machine the CPU time
# is the steadier of the two), and the tracker's first report and resident
# sizes.
#   plain       the workload alone
#   preload     under libheaphook, tracking off
#   exact       under libheaphook, every allocation tracked
#   sampled     under libheaphook, one allocation per 512 KiB sampled
#   hooks       under libheaphook with a malloc and a free hook that do
#               nothing (leak_floor_hooks): what any tracker behind the
#               interposer pays for its calls alone
#   walk        the same, the malloc hook also walking the stack as the
#               tracker does: the floor of exact tracking with this walker
#   heaptrack   the workload under heaptrack
#   lsan        the workload built with clang -fsanitize=leak (its ratio is
#               against the same source built by clang without it)
# Workloads: "pairs" (malloc/free pairs of 16-256 bytes at depth 8) and
# "window" (leak_workload's window of live blocks), one and two threads.
# Environment: LEAK_BENCH_ROUNDS (5), LEAK_BENCH_OPERATIONS (3000000 per thread;
# shorter runs let process start-up and the first touches of the tables
# weigh in, and the ratios spread more), LEAK_BENCH_CPU (the last one this
# script may run on): the one-thread rounds run every configuration but
# heaptrack (whose reader process needs a core of its own) on that CPU, so
# that a round's runs are timed on the same core; on a virtual machine the
# cores' speeds can differ by half and change from minute to minute.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
program="$build/diagprof-bench/leak_workload"
heaphook="$build/lib/libheaphook.so"
floor_hooks="$build/diagprof-bench/libleak_floor_hooks.so"
rounds="${LEAK_BENCH_ROUNDS:-5}"
operations="${LEAK_BENCH_OPERATIONS:-3000000}"
cpu="${LEAK_BENCH_CPU:-$(($(nproc) - 1))}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# The same source, built by clang with and without LeakSanitizer.
source="$root/libdiagprof/bench/leak_workload/leak_workload.cpp"
have_lsan=0
if command -v clang++ >/dev/null &&
  clang++ -std=c++20 -O2 -g -fno-builtin -DLEAK_WORKLOAD_UNTRACKED -pthread "$source" -o "$out/clang_plain" 2>/dev/null &&
  clang++ -std=c++20 -O2 -g -fno-builtin -DLEAK_WORKLOAD_UNTRACKED -pthread -fsanitize=leak "$source" -o "$out/lsan" 2>/dev/null; then
  have_lsan=1
fi

run() {  # run <file> <command...>: appends the workload's JSON line
  local file="$1"
  shift
  env -u LD_PRELOAD "$@" 2>/dev/null | grep '^{"workload_ns"' | tail -n 1 >>"$file" || true
}

for shape in pairs window; do
  for threads in 1 2; do
    args=("$operations" "$threads" "$shape")
    tag="$shape.$threads"
    pin=()
    [ "$threads" = 1 ] && pin=(taskset -c "$cpu")
    for round in $(seq "$rounds"); do
      run "$out/$tag.plain" "${pin[@]}" "$program" plain "${args[@]}"
      run "$out/$tag.preload" LD_PRELOAD="$heaphook" "${pin[@]}" "$program" plain "${args[@]}"
      run "$out/$tag.exact" LD_PRELOAD="$heaphook" "${pin[@]}" "$program" track "${args[@]}"
      run "$out/$tag.sampled" LD_PRELOAD="$heaphook" "${pin[@]}" "$program" sample=524288 "${args[@]}"
      for floor in hooks walk; do
        run "$out/$tag.$floor" LD_PRELOAD="$heaphook $floor_hooks" LEAK_FLOOR="${floor/hooks/empty}" \
          "${pin[@]}" "$program" plain "${args[@]}"
      done
      if command -v heaptrack >/dev/null; then
        run "$out/$tag.heaptrack" heaptrack -o "$out/heaptrack.$tag.$round" "$program" plain "${args[@]}"
        rm -f "$out"/heaptrack."$tag"."$round"*
      fi
      if [ "$have_lsan" = 1 ]; then
        run "$out/$tag.clang_plain" "${pin[@]}" "$out/clang_plain" plain "${args[@]}"
        run "$out/$tag.lsan" ASAN_OPTIONS=detect_leaks=0 LSAN_OPTIONS=detect_leaks=0 "${pin[@]}" "$out/lsan" plain "${args[@]}"
      fi
    done
  done
done

python3 - "$out" "$rounds" "$operations" <<'PY'
import json, os, statistics, sys
out, rounds, operations = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def runs(tag, config):
    path = os.path.join(out, f"{tag}.{config}")
    if not os.path.exists(path):
        return []
    return [json.loads(line) for line in open(path) if line.startswith("{")]

def ratios(tag, config, base, key):
    a, b = runs(tag, config), runs(tag, base)
    return [x[key] / y[key] for x, y in zip(a, b) if y[key] > 0]

def spread(values):
    if not values:
        return "-"
    return f"{min(values):.2f}/{statistics.median(values):.2f}/{max(values):.2f}"

print(f"leak tracking cost, {rounds} paired rounds, {operations} operations per thread; ratio min/median/max")
print(f"{'workload':<12} {'config':<10} {'wall ratio':<18} {'cpu ratio':<18}")
for shape in ("pairs", "window"):
    for threads in (1, 2):
        tag = f"{shape}.{threads}"
        for config, base in (("preload", "plain"), ("hooks", "plain"), ("walk", "plain"), ("exact", "plain"),
                             ("sampled", "plain"), ("heaptrack", "plain"), ("lsan", "clang_plain")):
            wall, cpu = ratios(tag, config, base, "workload_ns"), ratios(tag, config, base, "cpu_ns")
            if wall:
                print(f"{shape + ' x' + str(threads):<12} {config:<10} {spread(wall):<18} {spread(cpu):<18}")
        exact = runs(tag, "exact")
        if exact:
            report = [r["first_report_ns"] / 1e6 for r in exact]
            grown = [(r["rss_report_kib"] - r["rss_after_kib"]) / 1024 for r in exact]
            table = [(r["rss_after_kib"] - r["rss_enabled_kib"]) / 1024 for r in exact]
            print(f"{'':<12} first report {spread(report)} ms, resident +{spread(grown)} MiB for it, "
                  f"+{spread(table)} MiB while tracking; sites {exact[0]['sites']}")
PY
