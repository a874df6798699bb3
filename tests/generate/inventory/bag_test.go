package main

import (
	"errors"
	"testing"

	"ostrel.dev/sdk/ostrel"
)

func TestGrantItem(t *testing.T) {
	game := NewGame(t)
	stock, err := game.GrantItem(GrantArgs{Item: "sword", Count: 2})
	if err != nil || stock != (Stock{Item: "sword", Count: 2}) {
		t.Fatalf("GrantItem = %+v, %v", stock, err)
	}
	if count, err := game.Count("sword"); err != nil || count != 2 {
		t.Fatalf("Count = %d, %v", count, err)
	}
	if got := ostrel.TestEmitted(game.Test, itemGranted); len(got) != 1 || got[0].Item != "sword" {
		t.Fatalf("emitted %+v", got)
	}
}

func TestTooManyChangesNothing(t *testing.T) {
	game := NewGame(t)
	if _, err := game.GrantItem(GrantArgs{Item: "sword", Count: 100}); !errors.Is(err, ErrTooMany) {
		t.Fatalf("err = %v", err)
	}
	if count := game.Player().Slots.Get("sword").Count.Get(); count != 0 {
		t.Fatalf("count = %d", count)
	}
}
