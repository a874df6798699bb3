// A module whose tests pass natively and fail against its WebAssembly build, as it would fail in a release.
package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Visits ostrel.Counter
}

var ErrGreeted = ostrel.Error("greeted", "already greeted")

// greeted is package state: the module instance keeps it from call to call, whatever the host's data say.
// The tests empty it natively, which the instance never sees.
var greeted = map[string]bool{}

// Greet counts the first visit of each player.
//
//ostrel:mutation
func (p *Player) Greet() (int64, error) {
	if greeted[p.ID()] {
		return 0, ErrGreeted
	}
	greeted[p.ID()] = true
	p.Visits.Add(1)
	return p.Visits.Get(), nil
}

// Ping answers on every platform but wasip1.
//
//ostrel:query
func (p *Player) Ping() (string, error) {
	checkPlatform()
	return "pong", nil
}

func main() {}
