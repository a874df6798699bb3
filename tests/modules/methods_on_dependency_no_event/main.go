package main

import "ostrel.dev/sdk/ostrel"

import inventory "example.com/shop/requires/inventory"

type Player struct {
	ostrel.Player
}

//ostrel:on inventory.itemLost
func (p *Player) Lost(g inventory.ItemGranted) error { return nil }
