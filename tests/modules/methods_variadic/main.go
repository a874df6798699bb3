package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:mutation
func (p *Player) Buy(items ...string) error { return nil }
