package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type World struct {
	ostrel.Project
}

//ostrel:mutation
func (w *World) Reset() error { return nil }
