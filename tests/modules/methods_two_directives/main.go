package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:query
//ostrel:mutation
func (p *Player) Buy() error { return nil }
