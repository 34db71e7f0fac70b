#!/usr/bin/env python3
"""Times ticklocmap over 500,000 profiler tick rows on a large object against
llvm-symbolizer --inlining over the same offsets, and prints the result as a
Google Benchmark JSON document (peak memory as counters)."""
import json
import os
import random
import re
import subprocess
import sys
import time

ROWS = 500_000
REPETITIONS = 3


def run(argv, stdin_path):
    """Wall time in ns, CPU time in ns and peak resident memory in MiB of one run."""
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.perf_counter_ns()
        child = subprocess.Popen(argv, stdin=stdin, stdout=devnull, stderr=devnull)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return elapsed, (usage.ru_utime + usage.ru_stime) * 1e9, usage.ru_maxrss / 1024


def instruction_offsets(objdump, obj):
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--section=.text", obj],
                          check=True, capture_output=True, text=True).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^ +([0-9a-f]+):", text, re.M)]


def write_inputs(offsets, ticks_path, addresses_path):
    # A profile is skewed: few hot instructions get most rows.
    rng = random.Random(7)
    weights = [rng.paretovariate(1.2) for _ in offsets]
    rows = rng.choices(offsets, weights=weights, k=ROWS)
    with open(ticks_path, "w") as ticks, open(addresses_path, "w") as addresses:
        for offset in rows:
            ticks.write(f"{offset},{rng.randint(1, 50)}\n")
            addresses.write(f"0x{offset:x}\n")
    return len(set(rows))


def measure(name, argv, stdin_path, label=""):
    runs = [run(argv, stdin_path) for _ in range(REPETITIONS)]
    entry = {"name": name, "run_type": "iteration", "iterations": REPETITIONS,
             "real_time": min(r[0] for r in runs) / 1e6, "cpu_time": min(r[1] for r in runs) / 1e6,
             "time_unit": "ms", "peak_rss_mib": max(r[2] for r in runs)}
    if label:
        entry["label"] = label
    return entry


def main(build, data, symbolizer, objdump):
    obj, module = f"{data}/stb.o", f"{data}/stb.ll"
    ticks, addresses = f"{data}/ticks.csv", f"{data}/addresses.txt"
    offsets = instruction_offsets(objdump, obj)
    distinct = write_inputs(offsets, ticks, addresses)
    baseline = measure("symbolizer_inlining_500k_rows",
                       [symbolizer, "--inlining", "-f=short", f"--obj={obj}"], addresses)
    ours = measure("ticklocmap_500k_rows", [f"{build}/bin/ticklocmap", obj, ticks, module], os.devnull,
                   "vs:symbolizer_inlining_500k_rows")
    ours["distinct_offsets"] = distinct
    ours["object_instructions"] = len(offsets)
    json.dump({"context": {"executable": "ticklocmap.bench.sh", "rows": ROWS},
               "benchmarks": [baseline, ours]}, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main(*sys.argv[1:])
