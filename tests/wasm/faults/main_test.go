package main

import "testing"

func TestGreet(t *testing.T) {
	greeted = map[string]bool{}
	game := NewGame(t)
	if visits, err := game.Greet(); err != nil || visits != 1 {
		t.Fatalf("Greet = %d, %v", visits, err)
	}
}

func TestGreetInANewTest(t *testing.T) {
	greeted = map[string]bool{}
	game := NewGame(t)
	if visits, err := game.Greet(); err != nil || visits != 1 {
		t.Fatalf("Greet = %d, %v", visits, err)
	}
}

func TestPing(t *testing.T) {
	game := NewGame(t)
	if answer, err := game.Ping(); err != nil || answer != "pong" {
		t.Fatalf("Ping = %q, %v", answer, err)
	}
}
