package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Expire ostrel.Timer[Reward]
}

func (p *Player) OnExpire(r Reward) (int64, error) { return 0, nil }
