package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
	Quests ostrel.Records[Quest]
}

type Quest struct {
	Steps ostrel.Records[Quest]
}
