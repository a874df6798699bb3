package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Energy ostrel.Regen
}

//ostrel:mutation
func (p *Player) Buy() error {
	p.Energy.With(ostrel.RegenRule{Every: 60, Max: 5}).Spend(1)
	return nil
}
