package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:on shop.levelUp
func (p *Player) LevelUp(r *Reward) error { return nil }
