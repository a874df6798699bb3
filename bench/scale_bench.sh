#!/bin/sh
# The edit loop on grown modules: the template module of `ostrel module new` grown to N mutation functions,
# ten to a file, with N/10 counters in the player type and one extra file (edits.go) whose constant each edit
# changes. For each size, RUNS alternating runs, medians (ms) and their ratios:
#   1. `module generate` after a one-line edit / `go vet ./...` after an edit of its own;
#   2. `module build --compiler go`, nothing changed / `GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared`;
#   3. `module test`, nothing changed / `go test ./...` (generated files in place, OSTREL set);
#   4. the peak memory (VmHWM, MB) of the tool and of its front end during `module generate` after an edit,
#      the larger of two runs, sampled every 2 ms (bench/peak_memory.py), and their sum.
# Beside the wall times, the medians of the processor time (user + system of the command and every process it
# waited for): on a machine shared with other work they move less than the wall times.
# Usage: bench/scale_bench.sh BUILD_DIR [RUNS] [SIZES]   (builds nothing: build ostrel first;
#        SIZES defaults to "200 1000 5000")
set -eu
build=${1:?usage: bench/scale_bench.sh BUILD_DIR [RUNS] [SIZES]}
runs=${2:-5}
sizes=${3:-200 1000 5000}
ostrel=$(cd "$build" && pwd)/ostrel
here=$(cd "$(dirname "$0")" && pwd)
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
export OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
GOCACHE=$(go env GOCACHE)
GOMODCACHE=$(go env GOMODCACHE)
export GOCACHE GOMODCACHE
export XDG_CACHE_HOME="$work/cache"

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'; }
maximum() { sort -n | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
load() { cut -d' ' -f1 /proc/loadavg; }
# timed FILE DIR COMMAND...: appends the wall time of the command in DIR, in ms, to FILE, and its processor
# time (user and system, with every process it waited for) to FILE.cpu.
timed() {
    out=$1; dir=$2; shift 2
    a=$(now)
    (cd "$dir" && /usr/bin/time -f '%U %S' -o "$work/cpu" "$@") > "$work/last.out" 2>&1 ||
        { cat "$work/last.out"; exit 1; }
    b=$(now)
    echo $(( (b - a) / 1000000 )) >> "$out"
    awk '{ printf "%.0f\n", ($1 + $2) * 1000 }' "$work/cpu" >> "$out.cpu"
}
row() {  # row LABEL GOAL TOOL_FILE GO_FILE
    t=$(median < "$3"); g=$(median < "$4")
    tc=$(median < "$3.cpu"); gc=$(median < "$4.cpu")
    printf '  %s: %s ms vs %s ms = %s; processor time %s ms vs %s ms = %s (goal %s)\n' "$1" "$t" "$g" \
        "$(ratio "$t" "$g")" "$tc" "$gc" "$(ratio "$tc" "$gc")" "$2"
}

# grow DIR N: the template module in DIR grown to N mutation functions.
grow() {
    dir=$1; n=$2; counters=$((n / 10))
    [ "$counters" -ge 1 ] || counters=1
    awk -v c="$counters" '
        /^\tClicks ostrel.Counter$/ { print; for (i = 0; i < c; i++) printf "\tC%d ostrel.Counter\n", i; next }
        { print }' "$dir/main.go" > "$dir/main.go.new" && mv "$dir/main.go.new" "$dir/main.go"
    awk -v n="$n" -v c="$counters" -v dir="$dir" 'BEGIN {
        for (f = 0; f * 10 < n; f++) {
            file = sprintf("%s/mutations%04d.go", dir, f)
            printf "package main\n" > file
            for (k = f * 10; k < n && k < f * 10 + 10; k++) {
                j = k % c
                printf "\n// Mutate%d adds to counter %d and returns the state.\n//\n//ostrel:mutation\n", k, j >> file
                printf "func (p *Player) Mutate%d() (State, error) {\n", k >> file
                printf "\tif p.C%d.Get() > %d {\n\t\tp.C%d.Add(-%d)\n\t}\n", j, 1000 + k, j, k + 1 >> file
                printf "\tp.C%d.Add(%d)\n", j, k % 7 + 1 >> file
                printf "\treturn State{Clicks: p.C%d.Get()}, nil\n}\n", j >> file
            }
            close(file)
        }
    }'
    printf 'package main\n\nconst edits = 0\n' > "$dir/edits.go"
}

echo "scale bench: medians of $runs alternating runs; load average (1 min) before and after each size"
for n in $sizes; do
    (cd "$work" && "$ostrel" module new "m$n" > /dev/null)
    mod=$work/m$n
    grow "$mod" "$n"
    lines=$(cat "$mod"/*.go | wc -l)
    edit() { sed -i "s/^const edits = .*/const edits = $1/" "$mod/edits.go"; }
    # Warm every cache once.
    (cd "$mod" && "$ostrel" module generate && go vet ./... && "$ostrel" module build --compiler go > /dev/null 2>&1 &&
        GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared -o go.wasm . && OSTREL=$ostrel go test ./... > /dev/null) ||
        { echo "warming the caches failed for $n functions"; exit 1; }
    before=$(load)
    for f in t1 g1 t3 g3 t4 g4; do : > "$work/$f"; : > "$work/$f.cpu"; done
    : > "$work/mt"; : > "$work/mf"
    i=0
    while [ "$i" -lt "$runs" ]; do
        edit "1$i"; timed "$work/t1" "$mod" "$ostrel" module generate
        edit "2$i"; timed "$work/g1" "$mod" go vet ./...
        i=$((i + 1))
    done
    # The peak memory, in runs of their own (the sampling costs processor time).
    i=0
    while [ "$i" -lt 2 ]; do
        edit "3$i"
        (cd "$mod" && python3 "$here/peak_memory.py" gofront "$ostrel" module generate) > "$work/mem" 2> "$work/last.out" ||
            { cat "$work/last.out"; exit 1; }
        read -r tool front < "$work/mem"
        echo "$tool" >> "$work/mt"; echo "$front" >> "$work/mf"
        i=$((i + 1))
    done
    edit 0
    (cd "$mod" && "$ostrel" module generate && go vet ./...)
    i=0
    while [ "$i" -lt "$runs" ]; do
        timed "$work/t3" "$mod" "$ostrel" module build --compiler go
        timed "$work/g3" "$mod" env GOOS=wasip1 GOARCH=wasm go build -buildmode=c-shared -o go.wasm .
        timed "$work/t4" "$mod" "$ostrel" module test
        timed "$work/g4" "$mod" env OSTREL="$ostrel" go test ./...
        i=$((i + 1))
    done
    tool=$(maximum < "$work/mt"); front=$(maximum < "$work/mf")
    echo "$n functions ($lines Go lines), load average $before to $(load):"
    row "1. module generate after an edit / go vet ./... after one" "<= 0.25" "$work/t1" "$work/g1"
    row "2. module build --compiler go, unchanged / go build -buildmode=c-shared for wasip1" "<= 1.1" "$work/t3" "$work/g3"
    row "3. module test, unchanged / go test ./..." "<= 1.03" "$work/t4" "$work/g4"
    printf '  4. peak memory of module generate after an edit: tool %s MB + front end %s MB = %s MB (goal <= 150)\n' \
        "$tool" "$front" "$(awk -v a="$tool" -v b="$front" 'BEGIN { printf "%.1f", a + b }')"
    chmod -R u+w "$mod"; rm -rf "$mod"
done
