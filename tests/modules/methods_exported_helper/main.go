package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

func (p *Player) Helper() error { return nil }
