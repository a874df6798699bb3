package main

import "ostrel.dev/sdk/ostrel"

type Player struct {
	ostrel.Player
}

type Shop struct{}

//ostrel:query
func (s *Shop) Price() (int64, error) { return 0, nil }
