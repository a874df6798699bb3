package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:on inventory.itemGranted
func (p *Player) Granted(r Reward) error { return nil }
