package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold ostrel.Counter
}

//ostrel:mutation
func (p *Player) Buy() error {
	_ = ostrel.Catalog[string]("items").All()
	return nil
}
