package main

import sdk "ostrel.dev/sdk/ostrel"

type Hero struct {
	sdk.Player
	Coins sdk.Counter
}

type World struct {
	sdk.Project
	Pot sdk.Counter
}

//ostrel:query
func (h *Hero) Pot() (int64, error) {
	return h.World().Pot.Get(), nil
}
