#!/usr/bin/env bash
# Runs the leak workload plain, under libheaphook with tracking on, and under
# heaptrack recording it, and prints one Google Benchmark JSON document: each
# workload time is compared with the plain run ("vs:leak_workload/plain"); the
# tracker's enable, reset and disable times and its resident size come from
# the tracked run.
set -euo pipefail
build="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
program="$build/diagprof-bench/leak_workload"
heaphook="$build/lib/libheaphook.so"
operations="${LEAK_BENCH_OPERATIONS:-1000000}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

run() {  # run <round> <configuration> <command...>
  local round="$1" name="$2"
  shift 2
  env -u LD_PRELOAD "$@" 2>/dev/null | grep "^{\"workload_ns\"" | tail -n 1 >"$out/$name.$round.json"
}

# Configurations take turns over several rounds and each keeps its fastest
# round, so that load from elsewhere on the machine skews no single one.
for round in 1 2 3; do
  run $round plain "$program" plain "$operations"
  run $round heaphook_tracking LD_PRELOAD="$heaphook" "$program" track "$operations"
  if command -v heaptrack >/dev/null; then
    run $round heaptrack heaptrack -o "$out/heaptrack.$round" "$program" plain "$operations"
  fi
done

python3 - "$out" "$operations" <<'PY'
import glob, json, os, sys
out, operations = sys.argv[1], int(sys.argv[2])
best = {}
for path in glob.glob(os.path.join(out, "*.json")):
    config = os.path.basename(path).split(".")[0]
    with open(path) as f:
        text = f.read().strip()
    if not text.startswith("{"):
        continue
    run = json.loads(text)
    if config not in best or run["workload_ns"] < best[config]["workload_ns"]:
        best[config] = run

def entry(name, ns, label="", **counters):
    b = {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
         "real_time": ns, "cpu_time": ns, "time_unit": "ns"}
    if label:
        b["label"] = label
    b.update(counters)
    return b

benchmarks = []
for config in ("plain", "heaphook_tracking", "heaptrack"):
    if config in best:
        label = "" if config == "plain" else "vs:leak_workload/plain"
        benchmarks.append(entry(f"leak_workload/{config}", best[config]["workload_ns"], label,
                                allocations=2 * operations))
tracked = best.get("heaphook_tracking")
if tracked:
    for key in ("first_enable", "enable", "reset", "disable"):
        benchmarks.append(entry(f"leak_tracker/{key}", tracked[key + "_ns"],
                                rss_enabled_MiB=tracked["rss_enabled_kib"] / 1024,
                                rss_after_MiB=tracked["rss_after_kib"] / 1024, sites=tracked["sites"]))
json.dump({"context": {"executable": "leak.bench.sh"}, "benchmarks": benchmarks}, sys.stdout, indent=1)
print()
PY
