package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:mutation
func (p *Player) Buy(item string, count int64) error { return nil }
