package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Daily ostrel.Counter `ostrel:"period=day,period=week"`
}
