#!/bin/sh
# The edit loop of a module against the go command, every figure in one run, on the template module of
# `ostrel module new`. Each row alternates the two commands it compares, RUNS times, and prints both
# medians (ms) and their ratio:
#   1. `module generate` after a one-line edit of a .go file / `go vet ./...` after an edit of its own;
#   2. `module generate`, nothing changed / `go vet ./...`, nothing changed;
#   3. `module build --compiler go`, nothing changed / `GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared`;
#   4. `module test`, nothing changed / `go test ./...` (generated files in place, OSTREL set);
#   5. `module new` + `module test` with an empty tool cache and an empty Go build cache / `go test ./...` of
#      the same module with an empty Go build cache (COLD_RUNS times, default 3: each run compiles the
#      standard library);
#   6. the first `module test --wasm --compiler go` of a new module on an empty tool cache (the Go build cache
#      warm) / the second one (COLD_RUNS times).
# The go command's module cache stays as it is (GOTOOLCHAIN's toolchain must be in it already).
# Usage: bench/edit_loop_bench.sh BUILD_DIR [RUNS] [COLD_RUNS]   (builds nothing: build ostrel first)
set -eu
build=${1:?usage: bench/edit_loop_bench.sh BUILD_DIR [RUNS] [COLD_RUNS]}
runs=${2:-7}
cold_runs=${3:-3}
ostrel=$(cd "$build" && pwd)/ostrel
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
export OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
# The go command's caches stay where they are (asked before XDG_CACHE_HOME moves); the tool's is new.
GOCACHE=$(go env GOCACHE)
GOMODCACHE=$(go env GOMODCACHE)
export GOCACHE GOMODCACHE
export XDG_CACHE_HOME="$work/cache"

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
timed() {  # timed FILE DIR COMMAND...: appends the wall time of the command in DIR, in ms, to FILE
    out=$1; dir=$2; shift 2
    a=$(now); (cd "$dir" && "$@") > "$work/last.out" 2>&1 || { cat "$work/last.out"; exit 1; }; b=$(now)
    echo $(( (b - a) / 1000000 )) >> "$out"
}
row() {  # row LABEL GOAL TOOL_FILE GO_FILE
    t=$(median < "$3"); g=$(median < "$4")
    printf '%s: %s ms vs %s ms = %s (goal %s)\n' "$1" "$t" "$g" "$(ratio "$t" "$g")" "$2"
}

(cd "$work" && "$ostrel" module new loop > /dev/null)
mod=$work/loop
printf 'package main\n\nconst edits = 0\n' > "$mod/edits.go"
edit() { sed -i "s/^const edits = .*/const edits = $1/" "$mod/edits.go"; }
# Warm every cache once.
(cd "$mod" && "$ostrel" module generate && go vet ./... && "$ostrel" module build --compiler go > /dev/null 2>&1 &&
    GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared -o go.wasm . && OSTREL=$ostrel go test ./... > /dev/null)

# 1. after an edit
: > "$work/t1"; : > "$work/g1"
i=0
while [ "$i" -lt "$runs" ]; do
    edit "1$i"; timed "$work/t1" "$mod" "$ostrel" module generate
    edit "2$i"; timed "$work/g1" "$mod" go vet ./...
    i=$((i + 1))
done
edit 0
(cd "$mod" && "$ostrel" module generate && go vet ./...)
# 2. to 4. nothing changed
: > "$work/t2"; : > "$work/g2"; : > "$work/t3"; : > "$work/g3"; : > "$work/t4"; : > "$work/g4"
i=0
while [ "$i" -lt "$runs" ]; do
    timed "$work/t2" "$mod" "$ostrel" module generate
    timed "$work/g2" "$mod" go vet ./...
    timed "$work/t3" "$mod" "$ostrel" module build --compiler go
    timed "$work/g3" "$mod" env GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared -o go.wasm .
    timed "$work/t4" "$mod" "$ostrel" module test
    timed "$work/g4" "$mod" env OSTREL="$ostrel" go test ./...
    i=$((i + 1))
done

# 5. first run: empty tool cache and empty Go build cache, against go test on an empty Go build cache.
: > "$work/t5"; : > "$work/g5"
i=0
while [ "$i" -lt "$cold_runs" ]; do
    fresh=$work/fresh$i
    mkdir -p "$fresh"
    a=$(now)
    (cd "$fresh" && XDG_CACHE_HOME="$fresh/cache" GOCACHE="$fresh/gocache" "$ostrel" module new cold > /dev/null &&
        cd cold && XDG_CACHE_HOME="$fresh/cache" GOCACHE="$fresh/gocache" "$ostrel" module test > /dev/null) ||
        { echo "module new + module test failed"; exit 1; }
    b=$(now)
    echo $(( (b - a) / 1000000 )) >> "$work/t5"
    a=$(now)
    (cd "$fresh/cold" && GOCACHE="$fresh/gocache-go" OSTREL="$ostrel" XDG_CACHE_HOME="$fresh/cache" go test ./... > /dev/null) ||
        { echo "go test failed"; exit 1; }
    b=$(now)
    echo $(( (b - a) / 1000000 )) >> "$work/g5"
    chmod -R u+w "$fresh"; rm -rf "$fresh"
    i=$((i + 1))
done

# 6. the first --wasm test on an empty tool cache against the second.
: > "$work/t6"; : > "$work/g6"
i=0
while [ "$i" -lt "$cold_runs" ]; do
    fresh=$work/wasm$i
    mkdir -p "$fresh"
    (cd "$fresh" && XDG_CACHE_HOME="$fresh/cache" "$ostrel" module new cold > /dev/null) || { echo "module new failed"; exit 1; }
    rm -rf "$fresh/cache"
    timed "$work/t6" "$fresh/cold" env XDG_CACHE_HOME="$fresh/cache" "$ostrel" module test --wasm --compiler go
    timed "$work/g6" "$fresh/cold" env XDG_CACHE_HOME="$fresh/cache" "$ostrel" module test --wasm --compiler go
    chmod -R u+w "$fresh"; rm -rf "$fresh"
    i=$((i + 1))
done

echo "medians of $runs alternating runs ($cold_runs for the first run), load average $(cut -d' ' -f1-3 /proc/loadavg)"
row "1. module generate after a one-line edit / go vet ./... after one" "<= 0.25" "$work/t1" "$work/g1"
row "2. module generate, nothing changed / go vet ./..." "<= 0.1" "$work/t2" "$work/g2"
row "3. module build --compiler go, nothing changed / go build -buildmode=c-shared for wasip1" "<= 1.1" "$work/t3" "$work/g3"
row "4. module test, nothing changed / go test ./..." "<= 1.03" "$work/t4" "$work/g4"
row "5. module new + module test, empty tool and Go build caches / go test ./..., empty Go build cache" "<= 1.05" "$work/t5" "$work/g5"
row "6. first module test --wasm --compiler go, empty tool cache / the second" "-" "$work/t6" "$work/g6"
