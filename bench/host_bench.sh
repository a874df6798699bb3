#!/bin/sh
# The test host's benchmark.
#   (a) lines per second that `ostrel host` answers on one core for the request mix of host_roundtrip,
#       fed from a file;
#   (b) round trips per second from a Go client through the pipes, waiting for each answer as the SDK's
#       harness does, against ostrel_host_echo (a line echo) in the same run; runs alternate and the
#       medians are compared.
# Usage: bench/host_bench.sh BUILD_DIR [LINES] [RUNS]   (needs go; builds ostrel and ostrel_host_echo first)
set -eu
build=${1:?usage: bench/host_bench.sh BUILD_DIR [LINES] [RUNS]}
lines=${2:-400000}
runs=${3:-7}
here=$(cd "$(dirname "$0")" && pwd)
ostrel=$build/ostrel
echo_program=$build/ostrel_host_echo
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$here/host_roundtrip" && go build -o "$work/host_roundtrip" .)
"$work/host_roundtrip" -write "$work/mix.txt" -lines "$lines"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

pin=""
if command -v taskset >/dev/null 2>&1; then pin="taskset -c 0"; fi
: > "$work/a"
i=0
while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    $pin "$ostrel" host < "$work/mix.txt" > "$work/answers.txt"
    end=$(date +%s%N)
    echo "$lines $start $end" | awk '{ printf "%.0f\n", $1 / (($3 - $2) / 1e9) }' >> "$work/a"
    i=$((i + 1))
done
traps=$(grep -c '"trap"' "$work/answers.txt" || true)
echo "(a) ostrel host, $lines lines from a file, one core: median $(median < "$work/a") lines/s, best $(sort -n "$work/a" | tail -1) lines/s ($traps traps)"

: > "$work/host"
: > "$work/echo"
i=0
rt_lines=$((lines / 4))
while [ "$i" -lt "$runs" ]; do
    "$work/host_roundtrip" -lines "$rt_lines" "$echo_program" | awk '{ print $1 }' >> "$work/echo"
    "$work/host_roundtrip" -lines "$rt_lines" "$ostrel" host | awk '{ print $1 }' >> "$work/host"
    i=$((i + 1))
done
h=$(median < "$work/host")
e=$(median < "$work/echo")
echo "(b) round trips through pipes, $rt_lines lines, $runs alternating runs: ostrel host median $h/s, echo median $e/s, ratio $(echo "$h $e" | awk '{ printf "%.2f", $1 / $2 }')"
