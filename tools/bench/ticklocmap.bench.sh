#!/usr/bin/env bash
# ticklocmap over 500,000 tick rows on the stb libraries compiled into one
# object, against the same job done with llvm-symbolizer --inlining on the
# distinct offsets (symbolizer_peer.sh), in paired rounds (BENCH_ROUNDS, 5).
# Prints Google Benchmark JSON on stdout; needs BUILD (the build directory).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD:?BUILD must name the build directory}"
data="$build/bench-data/ticklocmap"
mkdir -p "$data"
if [ ! -f "$data/stb.o" ] || [ "$here/stb_all.c" -nt "$data/stb.o" ]; then
  echo "ticklocmap bench: compiling the stb object" >&2
  clang-19 -O2 -g -S -emit-llvm "$here/stb_all.c" -o "$data/stb.ll"
  llc-19 -filetype=obj "$data/stb.ll" -o "$data/stb.o"
fi
exec python3 "$here/ticklocmap_bench.py" "$build" "$data" llvm-symbolizer-19 llvm-objdump-19
