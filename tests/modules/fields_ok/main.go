package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Coins     ostrel.Counter
	Daily     ostrel.Counter `ostrel:"gold,period=day"`
	Clicks    ostrel.Counter `ostrel:"fast"`
	Level     ostrel.Value[int64]
	Next      ostrel.Value[*Reward]
	Scores    ostrel.Value[map[Label]int32]
	Badges    ostrel.Set[string]
	Seen      ostrel.Set[int32] `json:"-" ostrel:"seen_levels,fast"`
	Energy    ostrel.Regen
	Inventory ostrel.Records[Item]
	Expire    ostrel.Timer[Reward]
}

type Label string

type Item struct {
	Count ostrel.Counter
	Note  ostrel.Value[string]
}

type World struct {
	ostrel.Project
	Board ostrel.SortedSet `ostrel:"total"`
	Pot   ostrel.Counter   `ostrel:"pot"`
}

func (p *Player) OnExpire(r Reward) error { return nil }
