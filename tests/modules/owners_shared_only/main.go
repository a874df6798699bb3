package main

import "ostrel.dev/sdk/ostrel"

type World struct {
	ostrel.Project
}
