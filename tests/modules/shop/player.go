package shop

import (
	"time"

	sdk "ostrel.dev/sdk/ostrel"
)

// Gold is the player's coin balance.
type Gold = sdk.Counter

type Item struct {
	Name  string `json:"name"`
	Price int64  `json:"price,omitempty"`
}

type Player struct {
	sdk.Player
	Gold  Gold
	Level sdk.Value[int]
	Bag   sdk.Records[Item]
	Seen  sdk.Value[time.Time]
	Tags  sdk.Set[string]
	ptr   *sdk.Project
}

type World struct {
	sdk.Project
	Opened sdk.Value[bool]
}

var ErrSoldOut = sdk.Error("sold_out", "the item is sold out")

const codeBroke = "broke"

var (
	ErrBroke = (sdk.Error(codeBroke, "not enough "+"gold"))
	limit    = 3
)

// Buy buys an item.
//
//ostrel:mutation
func (p *Player) Buy(item Item) (int64, error) {
	if err := p.Gold.Spend(item.Price); err != nil {
		return 0, err
	}
	p.Gold.Spend(1)
	defer p.Gold.Spend(2)
	_ = sdk.Now()
	return p.Gold.Get(), nil
}

// Current reads the level.
//
//ostrel:query
func (p Player) Current() int {
	level, _ := p.Level.Get()
	return level
}

func helper[T any](v T) []T {
	type local struct{ sdk.Amount }
	return []T{v}
}

func members[T sdk.Member](set sdk.Set[T], candidates ...T) (n int) {
	for _, c := range candidates {
		if set.Has(c) {
			n++
		}
	}
	return n
}
