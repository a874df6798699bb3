package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold ostrel.Counter
}

//ostrel:mutation
func (p *Player) Buy() error {
	go p.Wallet().Pay(ostrel.Amount{Asset: "gold", Amount: 1})
	return nil
}
