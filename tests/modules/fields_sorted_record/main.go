package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type World struct {
	ostrel.Project
	Teams ostrel.Records[Team]
}

type Team struct {
	Board ostrel.SortedSet
}
