package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:query
func (p *Player) Name() (int, string) { return 0, "" }
