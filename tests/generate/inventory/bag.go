// The items a player holds; other modules grant them and hear about it.
package main

import "ostrel.dev/sdk/ostrel"

var ErrTooMany = ostrel.Error("too_many", "one grant holds at most 99 items")

type Bag struct {
	ostrel.Player
	Slots ostrel.Records[Slot]
}

type Slot struct {
	Count ostrel.Counter
}

// GrantItem adds items to the bag and tells the player's other modules.
//
//ostrel:mutation export
func (b *Bag) GrantItem(grant GrantArgs) (Stock, error) {
	if grant.Count < 1 || grant.Count > 99 {
		return Stock{}, ErrTooMany
	}
	slot := b.Slots.Get(grant.Item)
	slot.Count.Add(grant.Count)
	itemGranted.Emit(ItemGranted{Item: grant.Item, Count: grant.Count})
	return Stock{Item: grant.Item, Count: slot.Count.Get()}, nil
}

//ostrel:query
func (b *Bag) Count(item string) (int64, error) {
	return b.Slots.Get(item).Count.Get(), nil
}

func main() {}
