#!/usr/bin/env bash
# The console's "/config/process" under wrk against nginx (one worker) serving
# the same body bytes as a static file, in the same run: 6 keep-alive
# connections, then "Connection: close"; and the connection probe (200
# clients at once) against both. Prints one Google Benchmark JSON document:
# time per request, with the console compared to nginx ("vs:<name>/nginx").
set -euo pipefail
build="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
tools="$build/bench-tools"
seconds="${BENCH_SECONDS:-3}"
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

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_server.bench.sh: $tool is missing" >&2; exit 1; }
done

# The console, listening on 127.0.0.1 at a port of the system's choice; it
# runs until its standard input (a fifo held open here) ends.
mkfifo "$out/host.in"
"$tools/diagprof_console_host" <"$out/host.in" >"$out/host.out" 2>"$out/host.err" &
host_pid=$!
exec 3>"$out/host.in"
for _ in $(seq 100); do grep -q '^port ' "$out/host.out" 2>/dev/null && break; sleep 0.05; done
console_port="$(awk '/^port /{print $2}' "$out/host.out")"
[ -n "$console_port" ] || { cat "$out/host.err" >&2; exit 1; }

# nginx serves the body the console sends, byte for byte.
mkdir -p "$out/www/config"
curl -sf "http://127.0.0.1:$console_port/config/process" >"$out/www/config/process"
. "$(dirname "$0")/../../scripts/static_nginx.sh"
start_static_nginx "$out"

# wrk's figures as "requests p50_us p99_us errors".
run_wrk() {  # run_wrk <port> <connection header>
  wrk -t1 -c6 -d"${seconds}s" --latency -H "Connection: $2" "http://127.0.0.1:$1/config/process" |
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
print(requests, us(lat["50"]), us(lat["99"]), errors)'
}

: >"$out/results"
for round in 1 2; do  # servers take turns; each keeps its best round
  for mode in keep-alive close; do
    echo "wrk $mode nginx $round $(run_wrk "$nginx_port" "$mode")" >>"$out/results"
    echo "wrk $mode console $round $(run_wrk "$console_port" "$mode")" >>"$out/results"
  done
done
echo "probe 200 nginx 1 $("$tools/diagprof_connection_probe" "$nginx_port" /config/process 200 "$seconds")" >>"$out/results"
echo "probe 200 console 1 $("$tools/diagprof_connection_probe" "$console_port" /config/process 200 "$seconds")" >>"$out/results"

python3 - "$out/results" "$seconds" <<'PY'
import json, sys
seconds = float(sys.argv[2])
best = {}
for line in open(sys.argv[1]):
    kind, mode, server, _, *rest = line.split()
    if kind == "wrk":
        requests, p50, p99, errors = int(rest[0]), float(rest[1]), float(rest[2]), int(rest[3])
        name = f"config_process/{mode}/{server}"
        b = {"name": name, "run_name": name, "run_type": "iteration", "iterations": requests,
             "real_time": seconds * 1e9 / max(requests, 1), "cpu_time": 0, "time_unit": "ns",
             "requests_per_second": requests / seconds, "p50_us": p50, "p99_us": p99,
             "errors": errors}
    else:
        f = dict(zip(rest[0::2], rest[1::2]))
        name = f"connection_probe/{mode}_clients/{server}"
        b = {"name": name, "run_name": name, "run_type": "iteration",
             "iterations": int(f["answers"]), "real_time": float(f["longest_wait_ms"]) * 1e6,
             "cpu_time": 0, "time_unit": "ns", "clients": int(f["clients"]),
             "served": int(f["served"]), "answers": int(f["answers"]),
             "longest_wait_ms": float(f["longest_wait_ms"]), "errors": int(f["errors"])}
    if server != "nginx":
        b["label"] = "vs:" + name.rsplit("/", 1)[0] + "/nginx"
    kept = best.get(name)
    if kept is None or b["real_time"] < kept["real_time"]:
        best[name] = b
print(json.dumps({"context": {"executable": "http_server.bench.sh"},
                  "benchmarks": [best[n] for n in sorted(best)]}, indent=1))
PY
