#!/bin/sh
# `ostrel module test` against `go test ./...` on the template module, in one run:
#   (a) unchanged: `ostrel module test` (generation included) and `go test ./...` with the generated files in
#       place and OSTREL set, alternating, medians of RUNS runs in milliseconds, and their ratio;
#   (b) `ostrel module new` followed by `ostrel module test` with an empty tool cache (SDK unpacked, front end
#       built, first analysis), the go command's caches as they are;
#   (c) the same with an empty Go build cache too (GOCACHE in the run's directory).
# The Go toolchain's own download is excluded: GOTOOLCHAIN's toolchain must be in the module cache already.
# Usage: bench/module_test_bench.sh BUILD_DIR [RUNS]   (builds nothing: build ostrel first)
set -eu
build=${1:?usage: bench/module_test_bench.sh BUILD_DIR [RUNS]}
runs=${2:-7}
ostrel=$(cd "$build" && pwd)/ostrel
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
export OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
GOCACHE=$(go env GOCACHE)
GOMODCACHE=$(go env GOMODCACHE)
export GOCACHE GOMODCACHE

ms() { date +%s%N | cut -c1-13; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# (b) and (c): fresh tool cache, then fresh tool and Go caches.
fresh() {
    dir=$1
    mkdir -p "$dir"
    start=$(ms)
    (cd "$dir" && "$ostrel" module new clicker >/dev/null && cd clicker && "$ostrel" module test >/dev/null)
    echo $(( $(ms) - start ))
}
warm_first=$(XDG_CACHE_HOME="$work/cache-b" fresh "$work/b")
cold_first=$(XDG_CACHE_HOME="$work/cache-c" GOCACHE="$work/gocache" fresh "$work/c")

# (a): the module of (b), unchanged.
export XDG_CACHE_HOME="$work/cache-b"
mod=$work/b/clicker
cd "$mod"
"$ostrel" module test >/dev/null
OSTREL=$ostrel go test ./... >/dev/null
: > "$work/tool"
: > "$work/go"
i=0
while [ "$i" -lt "$runs" ]; do
    start=$(ms); "$ostrel" module test >/dev/null; echo $(( $(ms) - start )) >> "$work/tool"
    start=$(ms); OSTREL=$ostrel go test ./... >/dev/null; echo $(( $(ms) - start )) >> "$work/go"
    i=$((i + 1))
done
tool=$(median < "$work/tool")
gotest=$(median < "$work/go")
echo "unchanged: ostrel module test ${tool} ms, go test ./... ${gotest} ms, ratio $(awk "BEGIN {printf \"%.2f\", $tool / $gotest}") (goal <= 1.2)"
echo "module new + module test, empty tool cache: ${warm_first} ms (goal < 30000)"
echo "module new + module test, empty tool cache and Go build cache: ${cold_first} ms"
