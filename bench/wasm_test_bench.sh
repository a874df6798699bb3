#!/bin/sh
# `ostrel module test --wasm --compiler go` on the template module, in one run:
#   (a) unchanged: `ostrel module test --wasm --compiler go` against `ostrel module build --compiler go`
#       followed by `ostrel module test`, alternating, medians of RUNS runs in milliseconds, and their ratio;
#   (b) calls per second of one benchmark of the module's click (ostrel.TestCall in a loop), natively and
#       through the runner, in the same run;
#   (c) the first `--wasm` run: after a native `module test` in the same tool cache (the runner's build and
#       the module's first compilation), and with an empty tool cache (SDK, front end and runner).
# The go command's caches stay as they are; GOTOOLCHAIN's toolchain and wazero must be in the module cache.
# Usage: bench/wasm_test_bench.sh BUILD_DIR [RUNS]   (builds nothing: build ostrel first)
set -eu
build=${1:?usage: bench/wasm_test_bench.sh BUILD_DIR [RUNS]}
runs=${2:-5}
ostrel=$(cd "$build" && pwd)/ostrel
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS
export OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms() { date +%s%N | cut -c1-13; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() { start=$(ms); "$@" >/dev/null 2>&1; echo $(( $(ms) - start )); }

# (c), with an empty tool cache: module new, then the first run.
export XDG_CACHE_HOME="$work/cache-fresh"
(cd "$work" && "$ostrel" module new fresh >/dev/null 2>&1)
fresh=$(cd "$work/fresh" && timed "$ostrel" module test --wasm --compiler go)

# (c), after a native run in the same cache.
export XDG_CACHE_HOME="$work/cache"
(cd "$work" && "$ostrel" module new clicker >/dev/null 2>&1)
mod=$work/clicker
cd "$mod"
"$ostrel" module test >/dev/null
first=$(timed "$ostrel" module test --wasm --compiler go)

# (a)
: > "$work/wasm"
: > "$work/native"
i=0
while [ "$i" -lt "$runs" ]; do
    timed "$ostrel" module test --wasm --compiler go >> "$work/wasm"
    start=$(ms)
    "$ostrel" module build --compiler go >/dev/null 2>&1
    "$ostrel" module test >/dev/null 2>&1
    echo $(( $(ms) - start )) >> "$work/native"
    i=$((i + 1))
done
wasm=$(median < "$work/wasm")
native=$(median < "$work/native")

# (b)
cat > zz_bench_test.go <<'GO'
package main

import (
	"testing"

	"ostrel.dev/sdk/ostrel"
)

func BenchmarkClick(b *testing.B) {
	test := ostrel.NewTest(b)
	for b.Loop() {
		if _, err := ostrel.TestCall[State](test, "click", nil); err != nil {
			b.Fatal(err)
		}
	}
}
GO
perSecond() { awk '/^BenchmarkClick/ {for (i = 1; i < NF; i++) if ($(i+1) == "ns/op") printf "%d", 1e9 / $i}'; }
nativeCalls=$("$ostrel" module test -run '^$' -bench Click -benchtime 3s 2>/dev/null | perSecond)
wasmCalls=$("$ostrel" module test --wasm --compiler go -run '^$' -bench Click -benchtime 3s 2>/dev/null | perSecond)

echo "unchanged: module test --wasm ${wasm} ms, module build + module test ${native} ms, ratio $(awk "BEGIN {printf \"%.2f\", $wasm / $native}") (goal <= 2)"
echo "calls per second: native ${nativeCalls}, through the runner ${wasmCalls}, ratio $(awk "BEGIN {printf \"%.2f\", $wasmCalls / $nativeCalls}")"
echo "first --wasm run after a native module test: ${first} ms"
echo "module test --wasm with an empty tool cache: ${fresh} ms"
