package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

var code = "broke"

var ErrBroke = ostrel.Error(code, "not enough gold")
