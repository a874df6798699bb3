#!/bin/sh
# The first run of a new module (row 5 of bench/edit_loop_bench.sh) for two builds of the tool side by side:
# `module new` + `module test` with an empty tool cache and an empty Go build cache, against `go test ./...`
# of the same module with an empty Go build cache. Each round runs the first build, the second build and the
# go command, in that order; every run prints its wall and processor time (user + system of it and of every
# process it waited for) and the machine's load average, and the end prints the medians and the ratios to
# the go command's median.
# The go command's module cache stays as it is (GOTOOLCHAIN's toolchain must be in it already).
# Usage: bench/first_run_bench.sh FIRST_BUILD_DIR SECOND_BUILD_DIR [ROUNDS]   (builds nothing)
set -eu
first=$(cd "${1:?usage: bench/first_run_bench.sh FIRST_BUILD_DIR SECOND_BUILD_DIR [ROUNDS]}" && pwd)/ostrel
second=$(cd "${2:?usage: bench/first_run_bench.sh FIRST_BUILD_DIR SECOND_BUILD_DIR [ROUNDS]}" && pwd)/ostrel
rounds=${3:-3}
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
export OSTREL_NO_UPDATE_CHECK=1
GOMODCACHE=$(go env GOMODCACHE)
export GOMODCACHE
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# timed NAME COMMAND...: runs the command, appends its wall and processor times (ms) to NAME and NAME.cpu.
timed() {
    name=$1; shift
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" > "$work/last.out" 2>&1 || { cat "$work/last.out"; exit 1; }
    awk '{ printf "%.0f\n", $1 * 1000 }' "$work/time" >> "$work/$name"
    awk '{ printf "%.0f\n", ($2 + $3) * 1000 }' "$work/time" >> "$work/$name.cpu"
    printf '  %s: %s ms, processor %s ms, load %s\n' "$name" "$(tail -1 "$work/$name")" "$(tail -1 "$work/$name.cpu")" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
}
# The first run: module new DIR/cold and its first test, every cache empty but the module cache.
first_run='cd "$2" && "$1" module new cold > /dev/null && cd cold && "$1" module test'
: > "$work/first"; : > "$work/second"; : > "$work/go"; : > "$work/first.cpu"; : > "$work/second.cpu"; : > "$work/go.cpu"
i=0
while [ "$i" -lt "$rounds" ]; do
    echo "round $((i + 1)) of $rounds"
    for which in first second; do
        dir=$work/$which$i
        mkdir -p "$dir"
        if [ "$which" = first ]; then tool=$first; else tool=$second; fi
        timed "$which" env XDG_CACHE_HOME="$dir/cache" GOCACHE="$dir/gocache" sh -c "$first_run" first_run "$tool" "$dir"
    done
    # The go command on the module the second build made, its build cache empty.
    (cd "$work/second$i/cold" && timed go env GOCACHE="$work/second$i/gocache-go" OSTREL="$second" \
        XDG_CACHE_HOME="$work/second$i/cache" go test ./...)
    chmod -R u+w "$work/first$i" "$work/second$i"; rm -rf "$work/first$i" "$work/second$i"
    i=$((i + 1))
done
g=$(median < "$work/go"); gc=$(median < "$work/go.cpu")
for which in first second; do
    t=$(median < "$work/$which"); tc=$(median < "$work/$which.cpu")
    printf '%s build: median %s ms / go test %s ms = %s; processor %s ms / %s ms = %s\n' "$which" "$t" "$g" \
        "$(ratio "$t" "$g")" "$tc" "$gc" "$(ratio "$tc" "$gc")"
done
