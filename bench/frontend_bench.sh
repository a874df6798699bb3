#!/bin/sh
# The Go front end against the go command, in one run, on a module like the template module (a player
# type, a shared type, a few functions over SDK primitives):
#   (a) the first run with an empty tool cache: unpack the SDK, build gofront, analyse;
#   (b) unchanged: ostrel_frontend_bench (prepare, start, parse, check, format) against a warm
#       `go build ./...` and `go vet ./...`;
#   (c) after a one-line edit: each tool gets an edit of its own before it runs, so each sees a change.
# Medians of RUNS runs; also `go list -export` of the module's imports alone, the part of the check that is
# the go command's. COLD_GO_CACHE=1 also times the first run with an empty Go build cache.
# Usage: bench/frontend_bench.sh BUILD_DIR [RUNS]   (builds nothing: build ostrel_frontend_bench first)
set -eu
build=${1:?usage: bench/frontend_bench.sh BUILD_DIR [RUNS]}
runs=${2:-7}
driver=$(cd "$build" && pwd)/ostrel_frontend_bench
export GOTOOLCHAIN=${GOTOOLCHAIN:-go1.27.3}
unset GOFLAGS  # -mod=mod is refused in workspace mode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The go command's caches stay where they are (asked before XDG_CACHE_HOME moves); the tool's is new.
GOCACHE=$(go env GOCACHE)
export GOCACHE
export XDG_CACHE_HOME="$work/cache"

mod=$work/arena
mkdir -p "$mod"
cat > "$mod/go.mod" <<'GO'
module example.com/arena

go 1.27.0

require ostrel.dev/sdk v0.0.0
GO
cat > "$mod/player.go" <<'GO'
package arena

import (
	"errors"
	"time"

	"ostrel.dev/sdk/ostrel"
)

// Player is one player's state.
type Player struct {
	ostrel.Player
	Gold    ostrel.Counter
	Level   ostrel.Value[int]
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

type Reward struct {
	Gold  int64  `json:"gold"`
	Badge string `json:"badge,omitempty"`
}

var ErrTooEarly = ostrel.Error("too_early", "come back later")

const edits = 0

// Claim pays the daily reward.
//
//ostrel:mutation
func (p *Player) Claim(day int) (Reward, error) {
	last, _ := p.Visited.Get()
	if ostrel.Now().Sub(last) < 24*time.Hour {
		return Reward{}, ErrTooEarly
	}
	p.Visited.Put(ostrel.Now())
	reward := Reward{Gold: int64(10 * (day + edits))}
	p.Gold.Add(reward.Gold)
	return reward, nil
}

// Spend buys with gold.
//
//ostrel:mutation
func (p *Player) Spend(amount int64) error {
	if err := p.Gold.Spend(amount); err != nil {
		return errors.New("not enough gold")
	}
	return nil
}

// Status reads the player's state.
//
//ostrel:query
func (p *Player) Status() (int64, int) {
	level, _ := p.Level.Get()
	return p.Gold.Get(), level
}
GO

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] }'; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'; }
edit() { sed -i "s/^const edits = .*/const edits = $1/" "$mod/player.go"; }
timed() {  # timed FILE COMMAND...: appends the wall time of the command in ms to FILE
    out=$1; shift
    a=$(now); (cd "$mod" && "$@") > "$work/last.out" 2>&1 || { cat "$work/last.out"; exit 1; }; b=$(now)
    ms "$a" "$b" >> "$out"
}

echo "first run, empty tool cache (unpack the SDK, build gofront, analyse):"
a=$(now); "$driver" "$mod" > "$work/first.out" 2>"$work/first.err" || { cat "$work/first.err"; exit 1; }; b=$(now)
echo "  $(ms "$a" "$b") ms  [$(cat "$work/first.out")]"
grep -v '^$' "$work/first.err" | sed 's/^/  /'

if [ "${COLD_GO_CACHE:-}" = 1 ]; then
    echo "first run, empty tool cache and empty Go build cache:"
    a=$(now); GOCACHE="$work/gocache" XDG_CACHE_HOME="$work/cache2" "$driver" "$mod" > "$work/cold.out" 2>/dev/null; b=$(now)
    echo "  $(ms "$a" "$b") ms  [$(cat "$work/cold.out")]"
fi

# Warm every cache once.
(cd "$mod" && go build ./... && go vet ./... && "$driver" . > /dev/null)
imports="errors time ostrel.dev/sdk/ostrel"
: > "$work/build"; : > "$work/vet"; : > "$work/front"; : > "$work/list"; : > "$work/steps"
i=0
while [ "$i" -lt "$runs" ]; do
    timed "$work/build" go build ./...
    timed "$work/vet" go vet ./...
    timed "$work/list" go list -e -export -json=ImportPath,Export,Error -- $imports
    a=$(now); (cd "$mod" && "$driver" .) >> "$work/steps"; b=$(now); ms "$a" "$b" >> "$work/front"
    i=$((i + 1))
done
echo "unchanged (median of $runs, ms): go build $(median < "$work/build")  go vet $(median < "$work/vet")  analysis $(median < "$work/front")  (go list -export of the imports alone $(median < "$work/list"))"
for step in prepare start parse check format; do
    printf '  %s %s' "$step" "$(awk -v s="$step" '{ for (i = 1; i < NF; i++) if ($i == s) print $(i + 1) }' "$work/steps" | median)"
done
echo

: > "$work/build"; : > "$work/vet"; : > "$work/front"; : > "$work/steps"
i=0
while [ "$i" -lt "$runs" ]; do
    edit "1$i"; timed "$work/build" go build ./...
    edit "2$i"; timed "$work/vet" go vet ./...
    edit "3$i"; a=$(now); (cd "$mod" && "$driver" .) >> "$work/steps"; b=$(now); ms "$a" "$b" >> "$work/front"
    i=$((i + 1))
done
echo "after a one-line edit (median of $runs, ms): go build $(median < "$work/build")  go vet $(median < "$work/vet")  analysis $(median < "$work/front")"
for step in prepare start parse check format; do
    printf '  %s %s' "$step" "$(awk -v s="$step" '{ for (i = 1; i < NF; i++) if ($i == s) print $(i + 1) }' "$work/steps" | median)"
done
echo
