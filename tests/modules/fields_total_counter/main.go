package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Coins ostrel.Counter `ostrel:"total"`
}
