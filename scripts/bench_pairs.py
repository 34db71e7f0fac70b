"""Paired rounds for the benchmark scripts: each round runs every
configuration once (A B A B ...), and each configuration is compared with its
baseline round by round, so that load from elsewhere on a shared machine
falls on both sides of each ratio.

summarize() turns the rounds into Google Benchmark JSON entries that
scripts/bench_table.py shows: the median time, and for a configuration with a
baseline the label "vs:<baseline>" and the counters ratio_min, ratio_median
and ratio_max of the per-round time ratios (plus <counter>_ratio_* for each
counter named in ratio_counters)."""
import statistics


def _spread(values, prefix):
    return {f"{prefix}_min": min(values), f"{prefix}_median": statistics.median(values),
            f"{prefix}_max": max(values)}


def summarize(rounds, baseline_of, ratio_counters=()):
    """rounds: a list of {name: {"real_time": ns, counter: value, ...}}, one
    dict per round; baseline_of(name) names the baseline, or None for one."""
    names = sorted({name for r in rounds for name in r})
    entries = []
    for name in names:
        runs = [r[name] for r in rounds if name in r]
        entry = {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(runs),
                 "real_time": statistics.median(run["real_time"] for run in runs),
                 "cpu_time": statistics.median(run.get("cpu_time", 0) for run in runs),
                 "time_unit": "ns", "rounds": len(runs)}
        for key in runs[0]:
            if key not in ("real_time", "cpu_time") and isinstance(runs[0][key], (int, float)):
                entry[key] = statistics.median(run[key] for run in runs)
        base = baseline_of(name)
        if base is not None:
            pairs = [(r[name], r[base]) for r in rounds if name in r and base in r]
            entry["label"] = f"vs:{base}"
            entry.update(_spread([a["real_time"] / b["real_time"] for a, b in pairs], "ratio"))
            for key in ratio_counters:
                entry.update(_spread([a[key] / b[key] for a, b in pairs], f"{key}_ratio"))
        entries.append(entry)
    return entries
