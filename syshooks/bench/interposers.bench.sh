#!/usr/bin/env bash
# Runs the allocation benchmark under every interposer configuration and
# prints one Google Benchmark JSON document on standard output: each result is
# named "<benchmark>/<configuration>" and compared with the plain C library's
# run of the same benchmark ("vs:<benchmark>/glibc") round by round.
set -euo pipefail
build="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
program="$build/syshooks-bench/interposer_bench"
lib="$build/lib"
debug_malloc="$(ls /lib/x86_64-linux-gnu/libc_malloc_debug.so.0 /usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0 \
                   2>/dev/null | head -n 1 || true)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

run() {  # run <round> <configuration> [VAR=value...]
  local round="$1" name="$2"
  shift 2
  env -u LD_PRELOAD -u GLIBC_TUNABLES -u QV_CHEAP_MEMORY_SANITIZER -u QV_CHEAP_SANITIZER_THRESHOLD "$@" \
    "$program" --benchmark_format=json --benchmark_min_time=0.2 >"$out/$name.$round.json"
}

# Configurations take turns in every round (glibc first), and each is compared
# with glibc's run of the same round: the ratios' min, median and max.
for round in $(seq "${BENCH_ROUNDS:-5}"); do
  run $round glibc
  run $round heaphook LD_PRELOAD="$lib/libheaphook.so"
  run $round heaphook_trivial_hook LD_PRELOAD="$lib/libheaphook.so" BENCH_TRIVIAL_HOOKS=1
  run $round heaphook_sanitizer LD_PRELOAD="$lib/libheaphook.so" QV_CHEAP_MEMORY_SANITIZER=1
  run $round trackhook_off LD_PRELOAD="$lib/libtrackhook.so"
  if [ -n "$debug_malloc" ]; then
    run $round glibc_malloc_check LD_PRELOAD="$debug_malloc" GLIBC_TUNABLES=glibc.malloc.check=3
  fi
done

python3 - "$out" "$(cd "$(dirname "$0")/../../scripts" && pwd)" <<'PY'
import glob, json, os, sys
sys.path.insert(0, sys.argv[2])
from bench_pairs import summarize
context, rounds = None, {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    config, round_number = os.path.basename(path).split(".")[:2]
    with open(path) as f:
        data = json.load(f)
    context = context or data["context"]
    for bench in data["benchmarks"]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[bench["time_unit"]]
        run = {key: value for key, value in bench.items() if isinstance(value, (int, float))}
        run["real_time"], run["cpu_time"] = bench["real_time"] * scale, bench["cpu_time"] * scale
        rounds.setdefault(round_number, {})[f"{bench['name']}/{config}"] = run
def baseline(name):
    base, _, config = name.rpartition("/")
    return None if config == "glibc" else f"{base}/glibc"
entries = summarize([rounds[r] for r in sorted(rounds, key=int)], baseline)
json.dump({"context": context, "benchmarks": entries}, sys.stdout, indent=1)
print()
PY
