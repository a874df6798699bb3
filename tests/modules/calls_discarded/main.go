package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold ostrel.Counter
}

//ostrel:mutation
func (p *Player) Buy() error {
	p.Gold.Spend(5)
	return nil
}
