package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold ostrel.Counter
}

//ostrel:mutation
func (p *Player) Buy() error {
	var levelUp = ostrel.Event[string]
	_ = levelUp
	return nil
}
