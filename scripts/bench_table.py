#!/usr/bin/env python3
"""Prints the benchmark results of one run as a table with ratios to baselines.

Each input is Google Benchmark JSON. A benchmark whose label is "vs:<name>"
is compared with the benchmark <name> of the same file; the remaining label
text after a space is shown as a note. A benchmark measured in paired rounds
against its peer (A B A B ...) carries the counters ratio_min, ratio_median
and ratio_max: the ratio column then shows the median and the range of the
per-round ratios rather than one ratio of two times. Other counters
(bytes_per_second, custom ones) are printed beside the time.
"""
import json
import sys


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:8.2f} {unit}"
    return f"{ns:8.1f} ns"


def to_ns(value, unit):
    return value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


PAIRED = ("ratio_min", "ratio_median", "ratio_max")


def paired_ratio(b):
    """"median x (min-max)" of the per-round ratios, or None when not paired."""
    if not all(key in b for key in PAIRED):
        return None
    low, mid, high = (b[key] for key in PAIRED)
    return f"{mid:.3f}x ({low:.3f}-{high:.3f}, paired)"


def counters(b):
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index",
            "threads", "iterations", "real_time", "cpu_time", "time_unit",
            "label", "family_index", "per_family_instance_index", "error_occurred",
            "error_message", "aggregate_name", "aggregate_unit"} | set(PAIRED)
    out = []
    for key, value in b.items():
        if key in skip or not isinstance(value, (int, float)):
            continue
        if key == "bytes_per_second":
            out.append(f"{value / 1e6:.1f} MB/s")
        elif key == "items_per_second":
            out.append(f"{value / 1e6:.2f} M items/s")
        else:
            out.append(f"{key}={value:.4g}")
    return ", ".join(out)


def main(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        benches = [b for b in data.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]
        times = {b["name"]: to_ns(b["real_time"], b["time_unit"]) for b in benches}
        program = path.rsplit("/", 1)[-1].removesuffix(".json")
        for b in benches:
            if b.get("error_occurred"):
                rows.append((program, b["name"], "error", "", b.get("error_message", "")))
                continue
            t = times[b["name"]]
            label = b.get("label", "")
            ratio, note = paired_ratio(b) or "", label
            if label.startswith("vs:"):
                base, _, note = label[3:].partition(" ")
                if ratio:
                    ratio += f" of {base}"
                elif base in times and times[base] > 0:
                    ratio = f"{t / times[base]:.3f}x of {base}"
                else:
                    ratio = f"(no baseline {base})"
            extra = counters(b)
            rows.append((program, b["name"], fmt_time(t), ratio, "; ".join(x for x in (extra, note) if x)))
    widths = [max(len(r[i]) for r in rows + [("program", "benchmark", "time", "ratio", "figures")]) for i in range(5)]
    header = ("program", "benchmark", "time", "ratio", "figures")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main(sys.argv[1:])
