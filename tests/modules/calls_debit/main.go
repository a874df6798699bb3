package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold ostrel.Counter
}

//ostrel:mutation
func (p *Player) Buy() error {
	(p.Wallet().Debit)("gold", 1)
	return nil
}
