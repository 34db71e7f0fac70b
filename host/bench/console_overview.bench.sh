#!/usr/bin/env bash
# The host's memory overview page ("/memory") served by the console of a
# running `vmhost serve` (workloads on) under wrk with 6 keep-alive
# connections, against nginx (one worker) serving the same bytes as a static
# file in the same run, in paired rounds (BENCH_ROUNDS, 5). Prints one Google
# Benchmark JSON document: time per request, the console's named relative to
# nginx ("vs:<name>/nginx") with the min, median and max of the per-round ratios.
set -euo pipefail
build="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
seconds="${BENCH_SECONDS:-3}"
out="$(mktemp -d)"
chmod 755 "$out"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "console_overview.bench.sh: $tool is missing" >&2; exit 1; }
done

"$build/bin/vmhost" serve --port 0 --seconds 600 >"$out/host.out" 2>"$out/host.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '^console: ' "$out/host.out" 2>/dev/null && break; sleep 0.05; done
console_url="$(sed -n 's/^console: \(http:[^ ]*\)\/$/\1/p' "$out/host.out")"
[ -n "$console_url" ] || { cat "$out/host.err" >&2; exit 1; }

mkdir -p "$out/www"
curl -sf "$console_url/memory" >"$out/www/memory"
. "$(dirname "$0")/../../scripts/static_nginx.sh"
start_static_nginx "$out"
pids+=("$nginx_pid")
nginx_url="http://127.0.0.1:$nginx_port"

# Servers take turns in every round, nginx first.
: >"$out/results"
for round in $(seq "${BENCH_ROUNDS:-5}"); do
  for server in nginx console; do
    url="$nginx_url"
    [ "$server" = console ] && url="$console_url"
    wrk -t1 -c6 -d"${seconds}s" -H "Connection: keep-alive" "$url/memory" >"$out/wrk.txt"
    echo "$round $server $(grep -o '^ *[0-9]* requests in' "$out/wrk.txt" | awk '{print $1}') $(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' "$out/wrk.txt" | grep . || echo 0)" >>"$out/results"
  done
done

python3 - "$out/results" "$seconds" "$(wc -c <"$out/www/memory")" "$(cd "$(dirname "$0")/../../scripts" && pwd)" <<'PY'
import json, sys
sys.path.insert(0, sys.argv[4])
from bench_pairs import summarize
seconds, size = float(sys.argv[2]), int(sys.argv[3])
rounds = {}
for line in open(sys.argv[1]):
    round_number, server, requests, failed = line.split()
    rounds.setdefault(round_number, {})["memory_overview/keep-alive/" + server] = {
        "real_time": seconds * 1e9 / max(int(requests), 1), "requests_per_second": int(requests) / seconds,
        "page_bytes": size, "non_2xx": int(failed)}
entries = summarize([rounds[r] for r in sorted(rounds, key=int)],
                    lambda name: None if name.endswith("/nginx") else "memory_overview/keep-alive/nginx")
print(json.dumps({"context": {"executable": "console_overview.bench.sh"}, "benchmarks": entries}, indent=1))
PY
