package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Names ostrel.Records[Name]
}

type Name string
