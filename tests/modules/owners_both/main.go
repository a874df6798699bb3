package main

import "ostrel.dev/sdk/ostrel"

type Hero struct {
	ostrel.Player
	ostrel.Project
}
