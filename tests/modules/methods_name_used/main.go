package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:mutation
func (p *Player) Buy() error { return nil }

//ostrel:mutation name=buy
func (p *Player) Buy2() error { return nil }
