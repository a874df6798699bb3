package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Level ostrel.Value[int64] `ostrel:"fast"`
}
