package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Best ostrel.Value[Score]
}

type Score struct {
	Points int64
}
