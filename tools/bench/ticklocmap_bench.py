#!/usr/bin/env python3
"""Times ticklocmap over 500,000 profiler tick rows on a large object against
its peer doing the same job with llvm-symbolizer (symbolizer_peer.sh: the
ticks summed per distinct offset, the distinct offsets symbolized with their
inlining, the ticks summed per location), in paired rounds, and prints the
result as Google Benchmark JSON: median wall time and peak resident memory of
each, and min/median/max of the per-round ratios of both."""
import json
import os
import random
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from bench_pairs import summarize  # noqa: E402

ROWS = 500_000
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
PEER = "symbolizer_distinct_offsets_500k_rows"
OURS = "ticklocmap_500k_rows"


def run(argv):
    """Wall time in ns, CPU time in ns and peak resident memory in MiB of one
    run (the largest process of a pipeline)."""
    with open(os.devnull, "wb") as devnull:
        start = time.perf_counter_ns()
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=devnull, stderr=devnull)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return {"real_time": elapsed, "cpu_time": (usage.ru_utime + usage.ru_stime) * 1e9,
            "peak_rss_mib": usage.ru_maxrss / 1024}


def instruction_offsets(objdump, obj):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--section=.text", obj],
                          check=True, capture_output=True, text=True).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^ +([0-9a-f]+):", text, re.M)]


def write_ticks(offsets, ticks_path):
    # A profile is skewed: few hot instructions get most rows.
    rng = random.Random(7)
    weights = [rng.paretovariate(1.2) for _ in offsets]
    rows = rng.choices(offsets, weights=weights, k=ROWS)
    with open(ticks_path, "w") as ticks:
        for offset in rows:
            ticks.write(f"{offset},{rng.randint(1, 50)}\n")
    return len(set(rows))


def main(build, data, symbolizer, objdump):
    obj, module, ticks = f"{data}/stb.o", f"{data}/stb.ll", f"{data}/ticks.csv"
    offsets = instruction_offsets(objdump, obj)
    distinct = write_ticks(offsets, ticks)
    peer = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "symbolizer_peer.sh"), symbolizer, obj, ticks]
    ours = [f"{build}/bin/ticklocmap", obj, ticks, module]
    rounds = [{PEER: run(peer), OURS: run(ours)} for _ in range(ROUNDS)]
    entries = summarize(rounds, lambda name: PEER if name == OURS else None, ratio_counters=("peak_rss_mib",))
    for entry in entries:
        entry["distinct_offsets"] = distinct
        entry["object_instructions"] = len(offsets)
    json.dump({"context": {"executable": "ticklocmap.bench.sh", "rows": ROWS, "rounds": ROUNDS},
               "benchmarks": entries}, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main(*sys.argv[1:])
