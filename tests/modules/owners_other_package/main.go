package main

import "example.com/shop/fake/ostrel"

type Player struct {
	ostrel.Player
}
