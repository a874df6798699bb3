#!/bin/sh
# `ostrel doctor` on a warm machine against the one go command it runs (`go env GOVERSION GOROOT
# GOMODCACHE`), alternating in one run so that both see the same load. Prints the medians of RUNS runs
# and their ratio; the goal is a doctor under 0.3 s.
# Usage: bench/doctor_bench.sh BUILD_DIR [RUNS]   (builds nothing: build ostrel first)
set -eu
build=${1:?usage: bench/doctor_bench.sh BUILD_DIR [RUNS]}
runs=${2:-15}
ostrel=$(cd "$build" && pwd)/ostrel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
"$ostrel" doctor >/dev/null 2>&1 || true  # warm the page cache
i=0
while [ "$i" -lt "$runs" ]; do
  a=$(date +%s%N); "$ostrel" doctor >/dev/null 2>&1 || true; b=$(date +%s%N)
  ms "$a" "$b" >> doctor
  a=$(date +%s%N); GOTOOLCHAIN=local go env GOVERSION GOROOT GOMODCACHE >/dev/null; b=$(date +%s%N)
  ms "$a" "$b" >> goenv
  i=$((i + 1))
done
d=$(median < doctor)
g=$(median < goenv)
echo "median of $runs (ms): ostrel doctor $d  go env $g  ratio $(awk -v d="$d" -v g="$g" 'BEGIN { printf "%.2f", d / g }')"
