package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

var ErrBroke = ostrel.Error("", "not enough gold")
