package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

var ErrPoor = ostrel.Error("insufficient", "not enough")
