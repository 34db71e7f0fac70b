#!/usr/bin/env bash
# Runs the allocation benchmark under every interposer configuration and
# prints one Google Benchmark JSON document on standard output: each result is
# named "<benchmark>/<configuration>" and compared with the plain C library's
# run of the same benchmark ("vs:<benchmark>/glibc").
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

# Configurations take turns over several rounds, and each keeps its fastest
# round, so that load from elsewhere on the machine skews no single one.
for round in 1 2 3 4 5; do
  run $round glibc
  run $round heaphook LD_PRELOAD="$lib/libheaphook.so"
  run $round heaphook_trivial_hook LD_PRELOAD="$lib/libheaphook.so" BENCH_TRIVIAL_HOOKS=1
  run $round heaphook_sanitizer LD_PRELOAD="$lib/libheaphook.so" QV_CHEAP_MEMORY_SANITIZER=1
  run $round trackhook_off LD_PRELOAD="$lib/libtrackhook.so"
  if [ -n "$debug_malloc" ]; then
    run $round glibc_malloc_check LD_PRELOAD="$debug_malloc" GLIBC_TUNABLES=glibc.malloc.check=3
  fi
done

python3 - "$out" <<'PY'
import glob, json, os, sys
context, fastest = None, {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    config = os.path.basename(path).split(".")[0]
    with open(path) as f:
        data = json.load(f)
    context = context or data["context"]
    for bench in data["benchmarks"]:
        base = bench["name"]
        bench["name"] = bench["run_name"] = f"{base}/{config}"
        if config != "glibc":
            bench["label"] = f"vs:{base}/glibc"
        kept = fastest.get(bench["name"])
        if kept is None or bench["real_time"] < kept["real_time"]:
            fastest[bench["name"]] = bench
merged = {"context": context, "benchmarks": [fastest[name] for name in sorted(fastest)]}
json.dump(merged, sys.stdout, indent=1)
print()
PY
