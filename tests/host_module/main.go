// A small module that uses every kind of state and every call of the runtime, so that its tests drive
// each operation of the local test host through the SDK's harness.
package main

import (
	"errors"
	"time"

	"ostrel.dev/sdk/ostrel"
)

var (
	ErrBroke   = ostrel.Error("broke", "not enough coins")
	ErrNoStock = ostrel.Error("no_stock", "the item is not in stock")
)

type (
	Earned struct {
		Amount int64 `json:"amount"`
	}
	Purse struct {
		Coins  int64 `json:"coins"`
		Daily  int64 `json:"daily"`
		Visits int64 `json:"visits"`
		Pot    int64 `json:"pot"`
		Gold   int64 `json:"gold"`
	}
	Note struct {
		Text string `json:"text"`
	}
	Recalled struct {
		Note  Note `json:"note"`
		Found bool `json:"found"`
	}
	Tagged struct {
		Tag string `json:"tag"`
		ID  int64  `json:"id"`
	}
	Tags struct {
		Tags  []string `json:"tags"`
		IDs   []int64  `json:"ids"`
		Added bool     `json:"added"`
		Count int      `json:"count"`
	}
	Scored struct {
		Member string `json:"member"`
		Score  int64  `json:"score"`
	}
	Standing struct {
		Top   []ostrel.Entry `json:"top"`
		Rank  int64          `json:"rank"`
		Total int64          `json:"total"`
		Count int            `json:"count"`
		Last  []ostrel.Entry `json:"last"`
	}
	Item struct {
		ID    string `json:"id"`
		Kind  string `json:"kind"`
		Price int64  `json:"price"`
	}
	Season struct {
		Name   string        `json:"name"`
		Window ostrel.Window `json:"window"`
	}
	Shelf struct {
		All    []Item `json:"all"`
		Tools  []Item `json:"tools"`
		Item   *Item  `json:"item"`
		Season string `json:"season"`
		Active int    `json:"active"`
	}
	Order struct {
		Item string `json:"item"`
	}
	Gift struct {
		From string `json:"from"`
		Gold int64  `json:"gold"`
	}
	Reminder struct {
		Key   string `json:"key"`
		After int64  `json:"after"` // seconds
	}
	Tick struct {
		Key string `json:"key"`
	}
	Charge struct {
		Amount int64 `json:"amount"`
	}
	Receipt struct {
		ID string `json:"id"`
	}
	Names struct {
		Players []string `json:"players"`
	}
)

// The state of the module, as the generated glue would bind it.
var (
	coins   = ostrel.NewCounter("coins", "")
	daily   = ostrel.NewCounter("daily", "")
	visits  = ostrel.NewRecords(func(key string) *ostrel.Counter { c := ostrel.NewCounter("visits", key); return &c })
	pot     = ostrel.NewCounter("pot", "")
	note    = ostrel.NewValue[Note]("note", "")
	energy  = ostrel.NewRegen("energy", "").With(ostrel.RegenRule{Every: 60, Max: 5})
	tags    = ostrel.NewSet[string]("tags", "")
	ids     = ostrel.NewSet[int64]("ids", "")
	board   = ostrel.NewSortedSet("board")
	items   = ostrel.Catalog[Item]("items")
	seasons = ostrel.Catalog[Season]("seasons")
	gift    = ostrel.Event[Gift]("gift")
	tick    = ostrel.NewTimer[Tick]("tick")
	nightly = ostrel.NewTimer[Tick]("nightly")
	wallet  = ostrel.Player{}.Wallet()
)

func earn(a Earned) (Purse, error) {
	coins.Add(a.Amount)
	daily.Add(a.Amount)
	visits.Get("home").Add(1)
	pot.Add(1)
	wallet.Credit("gold", a.Amount*10)
	return purse(), nil
}

func purse() Purse {
	return Purse{Coins: coins.Get(), Daily: daily.Get(), Visits: visits.Get("home").Get(), Pot: pot.Get(), Gold: wallet.Balance("gold")}
}

func look() (Purse, error) { return purse(), nil }

// spend takes coins and fails as a whole when there are too few: what it did before stays undone.
func spend(a Earned) (Purse, error) {
	pot.Add(1)
	if err := coins.Spend(a.Amount); errors.Is(err, ostrel.ErrInsufficient) {
		return Purse{}, ErrBroke
	}
	return purse(), nil
}

// cheat writes in a query, which the host refuses.
func cheat() (Purse, error) {
	coins.Add(1)
	return purse(), nil
}

func remember(n Note) (struct{}, error) {
	note.Put(n)
	return struct{}{}, nil
}

func recall() (Recalled, error) {
	n, ok := note.Get()
	return Recalled{Note: n, Found: ok}, nil
}

func forget() (struct{}, error) {
	note.Delete()
	return struct{}{}, nil
}

func tire(a Earned) (ostrel.RegenState, error) {
	if err := energy.Spend(a.Amount); err != nil {
		return ostrel.RegenState{}, ErrBroke
	}
	return energy.Get(), nil
}

func rest() (ostrel.RegenState, error) {
	energy.Fill()
	energy.Add(1)
	return energy.Get(), nil
}

func vigor() (ostrel.RegenState, error) { return energy.Get(), nil }

func tag(a Tagged) (Tags, error) {
	added := tags.Add(a.Tag)
	ids.Add(a.ID)
	if a.ID < 0 {
		ids.Remove(-a.ID)
	}
	return Tags{Tags: tags.All(), IDs: ids.All(), Added: added, Count: tags.Count()}, nil
}

func untag(a Tagged) (Tags, error) {
	removed := tags.Remove(a.Tag)
	return Tags{Tags: tags.All(), IDs: ids.All(), Added: removed, Count: tags.Count()}, nil
}

func score(a Scored) (Standing, error) {
	board.Best(a.Member, a.Score)
	board.Period(ostrel.Week).Add(a.Member, a.Score)
	board.Order(ostrel.Ascending).Set(a.Member, a.Score)
	return standing(a.Member), nil
}

func standing(member string) Standing {
	rank, _ := board.Rank(member)
	return Standing{
		Top:   board.Top(3),
		Rank:  rank,
		Total: board.Total(),
		Count: board.Count(),
		Last:  board.Order(ostrel.Ascending).Top(1),
	}
}

func ranking(a Scored) (Standing, error) {
	s := standing(a.Member)
	s.Last = board.Period(ostrel.Week).Previous().Top(3)
	if _, ok := board.Score(a.Member); !ok {
		board.Remove(a.Member) // a write in a query: refused when the member is unknown
	}
	return s, nil
}

func shelf(a Order) (Shelf, error) {
	s := Shelf{All: items.All(), Tools: items.By("kind", "tool"), Active: len(seasons.Active())}
	if it, ok := items.Get(a.Item); ok {
		s.Item = &it
	}
	if season, ok := seasons.Current(); ok {
		s.Season = season.Name
	}
	return s, nil
}

// buy pays for an item and sends a gift to the player's friend.
func buy(a Order) (Purse, error) {
	it, ok := items.Get(a.Item)
	if !ok {
		return Purse{}, ErrNoStock
	}
	if err := wallet.Pay(ostrel.Amount{Asset: "gold", Amount: it.Price}); err != nil {
		return Purse{}, ErrBroke
	}
	gift.Emit(Gift{From: "shop", Gold: it.Price})
	gift.EmitTo("friend", Gift{From: ostrel.Player{}.ID(), Gold: 1})
	return purse(), nil
}

func remind(a Reminder) (struct{}, error) {
	tick.Key(a.Key).At(ostrel.Now().Add(time.Duration(a.After)*time.Second), Tick{Key: a.Key})
	if a.After < 0 {
		tick.Key(a.Key).Cancel()
	}
	nightly.At(ostrel.Now().Add(time.Hour), Tick{Key: "night"})
	return struct{}{}, nil
}

func onTick(t Tick) (struct{}, error) {
	coins.Add(100)
	return struct{}{}, nil
}

func onNightly(t Tick) (struct{}, error) {
	pot.Add(1000)
	board.Add("night", 1)
	return struct{}{}, nil
}

func pay(a Charge) (Receipt, error) {
	return ostrel.CallModule[Receipt]("bank", "charge", a)
}

func audit() (Receipt, error) {
	return ostrel.CallModule[Receipt]("mint", "audit", nil)
}

func who(a Names) (map[string]ostrel.Profile, error) {
	ostrel.Log.Info("reading profiles")
	return ostrel.Profiles(a.Players), nil
}

func main() {}
