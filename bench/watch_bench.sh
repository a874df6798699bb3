#!/usr/bin/env bash
# How fast `ostrel module test --watch` reacts to a change: the time from an edit of a .go file to the line
# that starts the next run, for the inotify watcher. The quiet time after the last change, during which
# further changes join the run, is part of it; the run itself is not. Then a burst: 40 files written one
# after the other and one written in three steps must make one run, not several.
# Usage: bench/watch_bench.sh BUILD_DIR [EDITS]
set -euo pipefail
build=$(cd "$1" && pwd)
edits=${2:-10}
src=$(cd "$(dirname "$0")/.." && pwd)
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3} OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp -r "$src/tests/generate/inventory" "$work/inventory"
mkfifo "$work/lines"
# No test runs: go test only builds the package, which keeps the runs short.
"$build/ostrel" module test --watch "$work/inventory" -run '^$' >"$work/lines" 2>&1 &
pid=$!
exec 3<"$work/lines"

# Reads lines until one starts with the prefix.
until_line() {
  local line
  while IFS= read -r line <&3; do
    [[ $line == "$1"* ]] && return 0
  done
  echo "watch_bench: the watch ended early" >&2
  exit 1
}

until_line "watch: passed"
times=()
for ((i = 0; i < edits; i++)); do
  start=$(date +%s%N)
  echo "// edit $i" >>"$work/inventory/bag.go"
  until_line "watch: changed bag.go"
  end=$(date +%s%N)
  times+=($(((end - start) / 1000000)))
  until_line "watch: passed"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "reaction to an edit, ms: $(echo $sorted | tr '\n' ' ')"
echo "median: $(echo "$sorted" | sed -n "$(((edits + 1) / 2))p") ms (load average $(cut -d' ' -f1 /proc/loadavg))"

# A burst: a checkout of many files, and an editor writing a file in steps.
for ((i = 0; i < 40; i++)); do printf 'package main\n\nconst burst%d = %d\n' "$i" "$i" >"$work/inventory/burst$i.go"; done
{ printf 'package main\n'; sleep 0.005; printf '\nconst steps'; sleep 0.005; printf ' = 3\n'; } >"$work/inventory/steps.go"
until_line "watch: changed"
until_line "watch: passed"
runs=1
while IFS= read -r -t 2 line <&3; do
  [[ $line == "watch: changed"* ]] && runs=$((runs + 1))
done
echo "runs for a burst of 41 files: $runs (want 1)"
