package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Board ostrel.SortedSet
}
