package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Gold   ostrel.Counter
	Energy ostrel.Regen
}

const codeBroke = "broke"

var (
	ErrBroke   = ostrel.Error(codeBroke, "not enough "+"gold")
	ErrNoStock = (ostrel.Error("no_stock", "out of stock"))
)

//ostrel:mutation
func (p *Player) Spend() error {
	_ = p.Gold.Spend(5)
	if err := p.Gold.Spend(1); err != nil {
		return err
	}
	p.Wallet().Credit("gold", 3)
	var inner = ostrel.Error("inner", "not collected")
	_ = inner
	ostrel.Log.Error("logged")
	return p.Energy.With(ostrel.RegenRule{Every: 60, Max: 5}).Spend(1)
}
