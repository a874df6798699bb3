#!/usr/bin/env bash
# How fast `ostrel module test --watch` reacts to a change: the time from an edit of a .go file to the line
# that starts the next run, for the inotify watcher. The 200 ms during which further changes join the run
# are part of it; the run itself is not. Usage: bench/watch_bench.sh BUILD_DIR [EDITS]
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
echo "reaction to an edit, ms (settling time 200): $(echo $sorted | tr '\n' ' ')"
echo "median: $(echo "$sorted" | sed -n "$(((edits + 1) / 2))p") ms"
