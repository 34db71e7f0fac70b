#!/usr/bin/env bash
# The peer of ticklocmap for the benchmark: the same job done with
# llvm-symbolizer. Sums the ticks per distinct offset, symbolizes the distinct
# offsets with their inlining frames, and sums the ticks per location (the
# whole inlining chain), printing "ticks<TAB>frames" per location.
# Usage: symbolizer_peer.sh <symbolizer> <object> <ticks.csv>
set -euo pipefail
symbolizer="$1" object="$2" ticks="$3"
counts="$(mktemp)"
trap 'rm -f "$counts"' EXIT
awk -F, '/^[ \t]*(#|$)/ {next} {sum[$1 + 0] += $2} END {for (o in sum) print o, sum[o]}' "$ticks" >"$counts"
awk '{printf "0x%x\n", $1}' "$counts" |
  "$symbolizer" --inlining -f=short --obj="$object" |
  awk -v counts="$counts" '
    $0 == "" { getline line < counts; split(line, f, " "); sum[block] += f[2]; block = ""; next }
    { block = block $0 "\n" }
    END { for (b in sum) printf "%d\t%s", sum[b], b }'
