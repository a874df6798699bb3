package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type World struct {
	ostrel.Project
	Nightly ostrel.Timer[Reward]
}
