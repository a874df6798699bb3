package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type Hero struct {
	ostrel.Player
}
