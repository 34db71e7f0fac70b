#!/usr/bin/env bash
# Compiles and runs the demo Java service with the console agent and the
# allocation hooks. Usage: run_demo.sh BUILD_DIR [agent options, default port=8080]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
options="${2:-port=8080}"
classes="$build/jvm-demo"
mkdir -p "$classes"
javac -d "$classes" "$here/DemoService.java"
port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$options")"
if [ -z "$port" ] || [ "$port" = 0 ]; then port="PORT"; fi
echo "demo: open the console, Quovell Support > Leak detection, press Enable, wait a minute and sort by live bytes;"
echo "demo: the sites at deflateInit2_ grow with DemoService\$ReportArchiver.archive's Deflaters that are never ended."
echo "demo: the same from a shell: curl -s 'localhost:$port/leak/enable?value=true'; curl -s localhost:$port/leak/sites.txt"
export LD_PRELOAD="$build/lib/libheaphook.so${LD_PRELOAD:+:$LD_PRELOAD}"
exec java -XX:+PreserveFramePointer -agentpath:"$build/lib/libqvagent.so=$options" -cp "$classes" DemoService
