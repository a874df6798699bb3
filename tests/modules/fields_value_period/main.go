package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Energy ostrel.Regen `ostrel:"period=month"`
}
