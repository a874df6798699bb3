#!/bin/sh
# `ostrel module generate` against the go command, in one run, on a module like the template module (a
# manifest with a few types, a player type and a shared type over SDK primitives, three functions):
#   (a) the first run after installing the tool: empty tool cache (unpack the SDK, build gofront, analyse);
#   (b) unchanged: a warm `go build ./...`, `go vet ./...` and `ostrel module generate`, alternating;
#   (c) after a one-line edit: each tool gets an edit of its own before it runs, so each sees a change.
# Medians of RUNS runs, in milliseconds, and the ratios the goals are stated in. Also the go command's
# part of a run that analyses: `go env GOVERSION` and `go env GOROOT` (choosing the Go) and `go list
# -export` of the module's imports (the front end's type check reads that export data). `module generate
# --check` is timed beside generate in (b) and (c): it must cost no more than generate.
# Usage: bench/generate_bench.sh BUILD_DIR [RUNS]   (builds nothing: build ostrel first)
set -eu
build=${1:?usage: bench/generate_bench.sh BUILD_DIR [RUNS]}
runs=${2:-7}
ostrel=$(cd "$build" && pwd)/ostrel
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
export OSTREL_NO_UPDATE_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The go command's caches stay where they are (asked before XDG_CACHE_HOME moves); the tool's is new.
GOCACHE=$(go env GOCACHE)
GOMODCACHE=$(go env GOMODCACHE)
export GOCACHE GOMODCACHE
export XDG_CACHE_HOME="$work/cache"

mod=$work/arena
mkdir -p "$mod"
cat > "$mod/go.mod" <<'GO'
module example.com/arena

go 1.27.0

require ostrel.dev/sdk v0.0.0
GO
cat > "$mod/manifest.json" <<'JSON'
{
  "module": "arena",
  "version": "0.1.0",
  "title": "Arena",
  "types": {
    "Claim": {"type": "object", "properties": {"day": {"type": "integer"}}, "required": ["day"]},
    "Reward": {"type": "object", "properties": {"gold": {"type": "integer"}, "badge": {"type": "string"}}, "required": ["gold"]},
    "Status": {"type": "object", "properties": {"gold": {"type": "integer"}, "level": {"type": "integer"}}, "required": ["gold", "level"]}
  },
  "events": {"rewarded": "Reward"}
}
JSON
cat > "$mod/player.go" <<'GO'
package main

import (
	"time"

	"ostrel.dev/sdk/ostrel"
)

// Player is one player's state.
type Player struct {
	ostrel.Player
	Gold    ostrel.Counter
	Level   ostrel.Value[int64]
	Energy  ostrel.Regen
	Visited ostrel.Value[time.Time]
	Badges  ostrel.Set[string]
}

// Arena is the state all players share.
type Arena struct {
	ostrel.Project
	Rounds ostrel.Counter
	Ladder ostrel.SortedSet
}

var ErrTooEarly = ostrel.Error("too_early", "come back later")

const edits = 0

// Claim pays the daily reward.
//
//ostrel:mutation
func (p *Player) Claim(claim Claim) (Reward, error) {
	last, _ := p.Visited.Get()
	if ostrel.Now().Sub(last) < 24*time.Hour {
		return Reward{}, ErrTooEarly
	}
	p.Visited.Put(ostrel.Now())
	reward := Reward{Gold: 10 * (claim.Day + edits)}
	p.Gold.Add(reward.Gold)
	rewarded.Emit(reward)
	return reward, nil
}

// Spend buys with gold.
//
//ostrel:mutation
func (p *Player) Spend(amount int64) error {
	if err := p.Gold.Spend(amount); err != nil {
		return ErrTooEarly
	}
	return nil
}

// Look reads the player's state.
//
//ostrel:query
func (p *Player) Look() (Status, error) {
	level, _ := p.Level.Get()
	return Status{Gold: p.Gold.Get(), Level: level}, nil
}

func main() {}
GO

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
edit() { sed -i "s/^const edits = .*/const edits = $1/" "$mod/player.go"; }
timed() {  # timed FILE COMMAND...: appends the wall time of the command in ms to FILE
    out=$1; shift
    a=$(now); (cd "$mod" && "$@") > "$work/last.out" 2>&1 || { cat "$work/last.out"; exit 1; }; b=$(now)
    ms "$a" "$b" >> "$out"
}

echo "(a) first run after installing, empty tool cache (unpack the SDK, build gofront, analyse, write):"
: > "$work/first"
timed "$work/first" "$ostrel" module generate
echo "  $(cat "$work/first") ms"

# Warm every cache once (go build also leaves the export data the front end reads).
(cd "$mod" && go build ./... && go vet ./... && "$ostrel" module generate)
: > "$work/build"; : > "$work/vet"; : > "$work/gen"; : > "$work/check"; : > "$work/env"; : > "$work/list"
i=0
while [ "$i" -lt "$runs" ]; do
    timed "$work/build" go build ./...
    timed "$work/vet" go vet ./...
    timed "$work/gen" "$ostrel" module generate
    timed "$work/check" "$ostrel" module generate --check
    timed "$work/env" sh -c 'go env GOVERSION > /dev/null && go env GOROOT > /dev/null'
    timed "$work/list" go list -e -export -json=ImportPath,Export,Error -- time ostrel.dev/sdk/ostrel
    i=$((i + 1))
done
b=$(median < "$work/build"); v=$(median < "$work/vet"); g=$(median < "$work/gen")
echo "(b) unchanged (median of $runs, ms): go build $b  go vet $v  module generate $g" \
    " -> generate/vet $(ratio "$g" "$v")  generate/build $(ratio "$g" "$b")"
c=$(median < "$work/check")
echo "    module generate --check $c -> check/generate $(ratio "$c" "$g")"
echo "    the go command's part: go env GOVERSION + GOROOT $(median < "$work/env")  go list -export of the imports $(median < "$work/list")"

: > "$work/build"; : > "$work/vet"; : > "$work/gen"; : > "$work/check"
i=0
while [ "$i" -lt "$runs" ]; do
    edit "1$i"; timed "$work/build" go build ./...
    edit "2$i"; timed "$work/vet" go vet ./...
    edit "3$i"; timed "$work/gen" "$ostrel" module generate
    edit "4$i"; timed "$work/check" "$ostrel" module generate --check
    i=$((i + 1))
done
b=$(median < "$work/build"); v=$(median < "$work/vet"); g=$(median < "$work/gen")
echo "(c) after a one-line edit (median of $runs, ms): go build $b  go vet $v  module generate $g" \
    " -> generate/build $(ratio "$g" "$b")  generate/vet $(ratio "$g" "$v")"
c=$(median < "$work/check")
echo "    module generate --check $c -> check/generate $(ratio "$c" "$g")"
