package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

//ostrel:query
func (p *Player) Rewards() ([]Reward, error) {
	for _, item := range items.All() {
		levelUp.Emit(Reward{Amount: item.Price})
	}
	return nil, nil
}
