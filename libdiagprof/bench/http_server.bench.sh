#!/usr/bin/env bash
# The console against nginx (one worker, open_file_cache on, access log off)
# serving the same body bytes as static files, in one run: for each page
# ("/config/process", and "/memory" when the console serves it) and each
# connection mode (keep-alive, close), wrk -t1 -c6 runs against nginx and
# the console in turn (A B A B ...). Per round it records requests per
# second, p99 latency and server CPU time per request (from /proc); one more
# bounded run per server under strace -c -f counts system calls per request.
# Prints one Google Benchmark JSON document: per page and mode the console's
# figures with min/median/max over the rounds of the ratios to nginx
# (requests per second, CPU per request), p99 of both, and system calls per
# request of both. Then the connection probe (200 clients at once).
# BENCH_SECONDS (3) per run, BENCH_ROUNDS (3) rounds.
set -euo pipefail
build="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tools="$build/bench-tools"
seconds="${BENCH_SECONDS:-3}"
rounds="${BENCH_ROUNDS:-3}"
out="$(mktemp -d)"
chmod 755 "$out"
host_pid=""
nginx_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

for tool in wrk nginx curl strace; do
  command -v "$tool" >/dev/null || { echo "http_server.bench.sh: $tool is missing" >&2; exit 1; }
done

# The console, listening on 127.0.0.1 at a port of the system's choice: the
# demo host without its workloads when it is built (it serves "/memory"
# too), else the bare console host, which runs until its standard input (a
# fifo held open here) ends.
mkfifo "$out/host.in"
if [ -x "$build/bin/vmhost" ]; then
  "$build/bin/vmhost" serve --port 0 --no-workload --seconds 100000 <"$out/host.in" >"$out/host.out" 2>"$out/host.err" &
else
  "$tools/diagprof_console_host" <"$out/host.in" >"$out/host.out" 2>"$out/host.err" &
fi
host_pid=$!
exec 3>"$out/host.in"
port_of_host() { sed -n -e 's/^port \([0-9]*\)$/\1/p' -e 's|^console: http://127.0.0.1:\([0-9]*\)/$|\1|p' "$out/host.out" | head -1; }
for _ in $(seq 100); do [ -n "$(port_of_host 2>/dev/null)" ] && break; sleep 0.05; done
console_port="$(port_of_host)"
[ -n "$console_port" ] || { cat "$out/host.err" >&2; exit 1; }

# nginx serves the bodies the console sends, byte for byte.
pages=()
for page in /config/process /memory; do
  mkdir -p "$out/www$(dirname "$page")"
  if curl -sf "http://127.0.0.1:$console_port$page" >"$out/www$page"; then
    pages+=("$page")
  else
    echo "http_server.bench.sh: the console does not serve $page here; skipped" >&2
  fi
done
NGINX_HTTP_EXTRA="open_file_cache max=64; open_file_cache_valid 3600s;"
. "$(dirname "$0")/../../scripts/static_nginx.sh"
start_static_nginx "$out"
nginx_worker="$(pgrep -P "$nginx_pid" | head -1)"
[ -n "$nginx_worker" ] || nginx_worker="$nginx_pid"

# CPU time (user + system, in clock ticks) of a process and all its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk's figures as "requests p99_us errors".
run_wrk() {  # run_wrk <port> <page> <connection header> <seconds>
  wrk -t1 -c6 -d"$4s" --latency -H "Connection: $3" "http://127.0.0.1:$1$2" |
    python3 -c '
import re, sys
text = sys.stdin.read()
def us(v):
    n, unit = float(re.match(r"[\d.]+", v).group()), re.search(r"[a-z]+$", v).group()
    return n * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", text, re.M))
requests = int(re.search(r"(\d+) requests in", text).group(1))
errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
errors += int((re.search(r"Non-2xx or 3xx responses: (\d+)", text) or [0, 0])[1])
print(requests, us(lat["99"]), errors)'
}

# One measured run: "requests p99_us errors cpu_ticks".
measure() {  # measure <pid> <port> <page> <mode>
  local before after figures
  before="$(cpu_ticks "$1")"
  figures="$(run_wrk "$2" "$3" "$4" "$seconds")"
  after="$(cpu_ticks "$1")"
  echo "$figures $((after - before))"
}

# System calls of every thread of the server during a one-second run:
# "requests syscalls".
count_syscalls() {  # count_syscalls <pid> <port> <page> <mode>
  local tids
  tids="$(ls "/proc/$1/task" | paste -sd, -)"
  strace -c -f -p "$tids" -o "$out/strace" 2>/dev/null &
  local strace_pid=$!
  sleep 0.5
  local requests
  requests="$(run_wrk "$2" "$3" "$4" 1 | awk '{print $1}')"
  kill -INT "$strace_pid" 2>/dev/null || true
  wait "$strace_pid" 2>/dev/null || true
  echo "$requests $(awk '/^100.00/{print $4}' "$out/strace")"
}

: >"$out/results"
for page in "${pages[@]}"; do
  for mode in keep-alive close; do
    for round in $(seq "$rounds"); do  # the servers take turns
      echo "run $page $mode nginx $round $(measure "$nginx_worker" "$nginx_port" "$page" "$mode")" >>"$out/results"
      echo "run $page $mode console $round $(measure "$host_pid" "$console_port" "$page" "$mode")" >>"$out/results"
    done
    echo "calls $page $mode nginx 1 $(count_syscalls "$nginx_worker" "$nginx_port" "$page" "$mode")" >>"$out/results"
    echo "calls $page $mode console 1 $(count_syscalls "$host_pid" "$console_port" "$page" "$mode")" >>"$out/results"
  done
done
echo "probe 200 nginx 1 $("$tools/diagprof_connection_probe" "$nginx_port" /config/process 200 "$seconds")" >>"$out/results"
echo "probe 200 console 1 $("$tools/diagprof_connection_probe" "$console_port" /config/process 200 "$seconds")" >>"$out/results"

python3 - "$out/results" "$seconds" <<'PY'
import json, statistics, sys
seconds = float(sys.argv[2])
runs, calls, benchmarks = {}, {}, []
for line in open(sys.argv[1]):
    kind, *fields = line.split()
    if kind == "probe":
        clients, server, _, *rest = fields
    else:
        page, mode, server, _, *rest = fields
    if kind == "run":
        requests, p99, errors, ticks = int(rest[0]), float(rest[1]), int(rest[2]), int(rest[3])
        runs.setdefault((page, mode), {}).setdefault(server, []).append(
            {"rps": requests / seconds, "p99_us": p99, "errors": errors,
             "cpu_us_per_request": ticks * 1e4 / max(requests, 1)})
    elif kind == "calls":
        requests, syscalls = int(rest[0]), int(rest[1]) if len(rest) > 1 else 0
        calls[(page, mode, server)] = syscalls / max(requests, 1)
    else:
        f = dict(zip(rest[0::2], rest[1::2]))
        name = f"connection_probe/{clients}_clients/{server}"
        benchmarks.append({"name": name, "run_name": name, "run_type": "iteration",
                           "iterations": int(f["answers"]), "real_time": float(f["longest_wait_ms"]) * 1e6,
                           "cpu_time": 0, "time_unit": "ns", "clients": int(f["clients"]),
                           "served": int(f["served"]), "answers": int(f["answers"]),
                           "longest_wait_ms": float(f["longest_wait_ms"]), "errors": int(f["errors"])})

def spread(values):
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}

for (page, mode), servers in sorted(runs.items()):
    console, nginx = servers["console"], servers["nginx"]
    pairs = list(zip(console, nginx))  # round by round
    rps_ratio = spread([c["rps"] / max(n["rps"], 1e-9) for c, n in pairs])
    cpu_ratio = spread([c["cpu_us_per_request"] / max(n["cpu_us_per_request"], 1e-9) for c, n in pairs])
    name = f"{page.strip('/').replace('/', '_')}/{mode}"
    median_rps = statistics.median(c["rps"] for c in console)
    benchmarks.append({
        "name": name, "run_name": name, "run_type": "iteration", "iterations": len(pairs),
        "real_time": 1e9 / max(median_rps, 1e-9), "cpu_time": 0, "time_unit": "ns",
        "rps_ratio_min": rps_ratio["min"], "rps_ratio_median": rps_ratio["median"],
        "rps_ratio_max": rps_ratio["max"],
        "cpu_per_request_ratio_min": cpu_ratio["min"], "cpu_per_request_ratio_median": cpu_ratio["median"],
        "cpu_per_request_ratio_max": cpu_ratio["max"],
        "p99_us_median": statistics.median(c["p99_us"] for c in console),
        "nginx_p99_us_median": statistics.median(n["p99_us"] for n in nginx),
        "syscalls_per_request": calls.get((page, mode, "console"), 0),
        "nginx_syscalls_per_request": calls.get((page, mode, "nginx"), 0),
        "errors": sum(c["errors"] for c in console),
        "label": "ratios to nginx, min/median/max over paired rounds"})
print(json.dumps({"context": {"executable": "http_server.bench.sh", "rounds": len(pairs)},
                  "benchmarks": benchmarks}, indent=1))
PY
