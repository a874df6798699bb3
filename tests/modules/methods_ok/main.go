package main

import "ostrel.dev/sdk/ostrel"

import inventory "example.com/shop/requires/inventory"

type Player struct {
	ostrel.Player
	Coins  ostrel.Counter
	Expire ostrel.Timer[Reward]
}

type World struct {
	ostrel.Project
	Nightly ostrel.Timer[Reward] `ostrel:"nightly"`
}

// Balance tells the coins.
//
//ostrel:query
func (p *Player) Balance() (int64, error) { return p.Coins.Get(), nil }

//ostrel:mutation server export name=grant_coins
func (p Player) Grant(r Reward) error { return nil }

//ostrel:on levelUp
func (p *Player) LevelUp(r Reward) error { return nil }

//ostrel:on inventory.itemGranted
func (p *Player) Granted(g inventory.ItemGranted) error { return nil }

func (p *Player) OnExpire(r Reward) error { return nil }

func (w *World) OnNightly(r Reward) error { return nil }

func (w *World) Helper() {}

func (p *Player) helper() {}
