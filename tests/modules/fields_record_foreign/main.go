package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Prices ostrel.Records[ostrel.Amount]
}
