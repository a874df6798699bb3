package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type World struct {
	ostrel.Project
	Board ostrel.SortedSet `ostrel:"period=week"`
}
