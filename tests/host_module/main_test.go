package main

import (
	"errors"
	"fmt"
	"reflect"
	"runtime"
	"testing"
	"time"

	"ostrel.dev/sdk/ostrel"
)

// recorder stands in for *testing.T where a test is meant to fail: it keeps the failure and ends the
// goroutine as testing.T does.
type recorder struct {
	fatals   []string
	logs     []string
	cleanups []func()
}

func (r *recorder) Helper() {}
func (r *recorder) Fatalf(format string, arguments ...any) {
	r.fatals = append(r.fatals, fmt.Sprintf(format, arguments...))
	runtime.Goexit()
}
func (r *recorder) Logf(format string, arguments ...any) {
	r.logs = append(r.logs, fmt.Sprintf(format, arguments...))
}
func (r *recorder) Cleanup(function func()) { r.cleanups = append(r.cleanups, function) }

// failure runs the body as a test of its own and gives the message it failed with.
func failure(t *testing.T, body func(test *ostrel.Test)) string {
	t.Helper()
	r := &recorder{}
	done := make(chan struct{})
	go func() {
		defer close(done)
		body(ostrel.NewTest(r))
	}()
	<-done
	for i := len(r.cleanups) - 1; i >= 0; i-- {
		r.cleanups[i]()
	}
	if len(r.fatals) == 0 {
		t.Fatalf("the test did not fail")
	}
	return r.fatals[0]
}

func must[R any](t *testing.T, test *ostrel.Test, function string, arguments any) R {
	t.Helper()
	result, err := ostrel.TestCall[R](test, function, arguments)
	if err != nil {
		t.Fatalf("%s: %v", function, err)
	}
	return result
}

func same(t *testing.T, label string, got, want any) {
	t.Helper()
	if !reflect.DeepEqual(got, want) {
		t.Errorf("%s:\n got %+v\nwant %+v", label, got, want)
	}
}

func TestCountersAndWallet(t *testing.T) {
	test := ostrel.NewTest(t)
	same(t, "earn", must[Purse](t, test, "earn", Earned{Amount: 5}), Purse{Coins: 5, Daily: 5, Visits: 1, Pot: 1, Gold: 50})
	same(t, "earn again", must[Purse](t, test, "earn", Earned{Amount: 2}), Purse{Coins: 7, Daily: 7, Visits: 2, Pot: 2, Gold: 70})

	// A module error takes back everything the call did.
	if _, err := ostrel.TestCall[Purse](test, "spend", Earned{Amount: 8}); !errors.Is(err, ErrBroke) {
		t.Fatalf("spend 8: %v, want %v", err, ErrBroke)
	}
	same(t, "after the failed spend", must[Purse](t, test, "look", nil), Purse{Coins: 7, Daily: 7, Visits: 2, Pot: 2, Gold: 70})
	same(t, "spend", must[Purse](t, test, "spend", Earned{Amount: 3}), Purse{Coins: 4, Daily: 7, Visits: 2, Pot: 3, Gold: 70})

	test.Advance(24 * time.Hour)
	same(t, "next day", must[Purse](t, test, "look", nil), Purse{Coins: 4, Daily: 0, Visits: 2, Pot: 3, Gold: 70})

	// Another player has state of their own and shares the project's.
	test.As("bob")
	same(t, "bob", must[Purse](t, test, "look", nil), Purse{Pot: 3})
}

func TestWritesInAQueryFailTheTest(t *testing.T) {
	message := failure(t, func(test *ostrel.Test) { ostrel.TestCall[Purse](test, "cheat", nil) })
	same(t, "failure", message, "ostrel: cheat: write operation in a query: counter.add")
	// The host goes on serving the next test, which starts from nothing.
	test := ostrel.NewTest(t)
	same(t, "look", must[Purse](t, test, "look", nil), Purse{})
}

func TestValues(t *testing.T) {
	test := ostrel.NewTest(t)
	same(t, "recall", must[Recalled](t, test, "recall", nil), Recalled{})
	must[struct{}](t, test, "remember", Note{Text: "<b> & \u2028 é"})
	same(t, "recall", must[Recalled](t, test, "recall", nil), Recalled{Note: Note{Text: "<b> & \u2028 é"}, Found: true})
	must[struct{}](t, test, "forget", nil)
	same(t, "recall", must[Recalled](t, test, "recall", nil), Recalled{})
}

func TestRegen(t *testing.T) {
	test := ostrel.NewTest(t)
	start := test.Now()
	same(t, "full", must[ostrel.RegenState](t, test, "vigor", nil), ostrel.RegenState{Value: 5, Max: 5, Every: 60, At: start})
	same(t, "tired", must[ostrel.RegenState](t, test, "tire", Earned{Amount: 5}),
		ostrel.RegenState{Value: 0, Max: 5, Every: 60, NextAt: start.Add(time.Minute), FullAt: start.Add(5 * time.Minute), At: start})
	test.Advance(150 * time.Second)
	same(t, "refilling", must[ostrel.RegenState](t, test, "vigor", nil),
		ostrel.RegenState{Value: 2, Max: 5, Every: 60, NextAt: start.Add(3 * time.Minute), FullAt: start.Add(5 * time.Minute), At: test.Now()})
	if _, err := ostrel.TestCall[ostrel.RegenState](test, "tire", Earned{Amount: 3}); !errors.Is(err, ErrBroke) {
		t.Fatalf("tire 3: %v", err)
	}
	same(t, "rested", must[ostrel.RegenState](t, test, "rest", nil), ostrel.RegenState{Value: 6, Max: 5, Every: 60, At: test.Now()})
}

func TestSets(t *testing.T) {
	test := ostrel.NewTest(t)
	same(t, "first", must[Tags](t, test, "tag", Tagged{Tag: "red", ID: 10}), Tags{Tags: []string{"red"}, Ids: []int64{10}, Added: true, Count: 1})
	same(t, "again", must[Tags](t, test, "tag", Tagged{Tag: "red", ID: 2}), Tags{Tags: []string{"red"}, Ids: []int64{2, 10}, Added: false, Count: 1})
	same(t, "more", must[Tags](t, test, "tag", Tagged{Tag: "blue", ID: -10}), Tags{Tags: []string{"blue", "red"}, Ids: []int64{-10, 2}, Added: true, Count: 2})
	same(t, "untag", must[Tags](t, test, "untag", Tagged{Tag: "red"}), Tags{Tags: []string{"blue"}, Ids: []int64{-10, 2}, Added: true, Count: 1})
	same(t, "untag missing", must[Tags](t, test, "untag", Tagged{Tag: "red"}), Tags{Tags: []string{"blue"}, Ids: []int64{-10, 2}, Added: false, Count: 1})
}

func TestSortedSets(t *testing.T) {
	test := ostrel.NewTest(t)
	must[Standing](t, test, "score", Scored{Member: "ann", Score: 10})
	must[Standing](t, test, "score", Scored{Member: "bob", Score: 20})
	got := must[Standing](t, test, "score", Scored{Member: "cid", Score: 20})
	same(t, "standing", got, Standing{
		Top:   []Entry{{Member: "cid", Score: 20, Place: 1}, {Member: "bob", Score: 20, Place: 1}, {Member: "ann", Score: 10, Place: 3}},
		Rank:  1,
		Total: 50,
		Count: 3,
		Last:  []Entry{{Member: "ann", Score: 10, Place: 1}},
	})
	// A best score only rises; the weekly board adds up.
	must[Standing](t, test, "score", Scored{Member: "ann", Score: 5})
	test.Advance(7 * 24 * time.Hour)
	got = must[Standing](t, test, "ranking", Scored{Member: "ann"})
	same(t, "last week", got.Last, []Entry{{Member: "cid", Score: 20, Place: 1}, {Member: "bob", Score: 20, Place: 1}, {Member: "ann", Score: 15, Place: 3}})
	same(t, "rank", got.Rank, int64(3))

	message := failure(t, func(test *ostrel.Test) { ostrel.TestCall[Standing](test, "ranking", Scored{Member: "zed"}) })
	same(t, "failure", message, "ostrel: ranking: write operation in a query: sortedSet.remove")
}

func TestContent(t *testing.T) {
	test := ostrel.NewTest(t)
	sword := Item{ID: "sword", Kind: "weapon", Price: 30}
	hammer := Item{ID: "hammer", Kind: "tool", Price: 5}
	ostrel.TestContent(test, items.content, sword, hammer)
	now := test.Now()
	ostrel.TestContent(test, seasons.content,
		Season{Name: "winter", Window: ostrel.Window{End: now.Add(time.Hour)}},
		Season{Name: "spring", Window: ostrel.Window{Start: now.Add(time.Hour), End: now.Add(2 * time.Hour)}})
	same(t, "shelf", must[Shelf](t, test, "shelf", Order{Item: "hammer"}),
		Shelf{All: []Item{sword, hammer}, Tools: []Item{hammer}, Item: &hammer, Season: "winter", Active: 1})
	test.Advance(time.Hour)
	same(t, "an hour later", must[Shelf](t, test, "shelf", Order{Item: "axe"}),
		Shelf{All: []Item{sword, hammer}, Tools: []Item{hammer}, Season: "spring", Active: 1})
	ostrel.TestContent(test, items.content)
	same(t, "emptied", must[Shelf](t, test, "shelf", Order{}), Shelf{All: []Item{}, Tools: []Item{}, Season: "spring", Active: 1})

	message := failure(t, func(test *ostrel.Test) { ostrel.TestContent(test, items.content, sword, sword) })
	same(t, "failure", message, `ostrel: content "items": row 1: field "id" repeats the key "sword"`)
}

func TestEventsAndWallet(t *testing.T) {
	test := ostrel.NewTest(t)
	ostrel.TestContent(test, items.content, Item{ID: "sword", Kind: "weapon", Price: 30})
	if _, err := ostrel.TestCall[Purse](test, "buy", Order{Item: "sword"}); !errors.Is(err, ErrBroke) {
		t.Fatalf("buy without gold: %v", err)
	}
	must[Purse](t, test, "earn", Earned{Amount: 4})
	if _, err := ostrel.TestCall[Purse](test, "buy", Order{Item: "axe"}); !errors.Is(err, ErrNoStock) {
		t.Fatalf("buy an axe: %v", err)
	}
	// The friend does not exist yet: that gift is dropped with a log line, and the call goes on.
	same(t, "buy", must[Purse](t, test, "buy", Order{Item: "sword"}), Purse{Coins: 4, Daily: 4, Visits: 1, Pot: 1, Gold: 10})
	same(t, "emitted", ostrel.TestEmitted(test, gift), []Gift{{From: "shop", Gold: 30}})

	test.Profile("friend", ostrel.Profile{Nickname: "Friend"})
	if _, err := ostrel.TestCall[Purse](test, "buy", Order{Item: "sword"}); !errors.Is(err, ErrBroke) {
		t.Fatalf("buy without enough gold: %v", err)
	}
	test.Assets("gold")
	must[Purse](t, test, "earn", Earned{Amount: 3})
	must[Purse](t, test, "buy", Order{Item: "sword"})
	same(t, "to the friend", ostrel.TestEmittedTo(test, gift, "friend"), []Gift{{From: "player", Gold: 1}})
	same(t, "to the player", ostrel.TestEmittedTo(test, gift, "player"), []Gift{{From: "shop", Gold: 30}, {From: "shop", Gold: 30}})

	message := failure(t, func(test *ostrel.Test) {
		test.Assets("gems")
		ostrel.TestCall[Purse](test, "earn", Earned{Amount: 1})
	})
	same(t, "failure", message, `ostrel: earn: asset "gold" is not in the release`)
}

func TestTimers(t *testing.T) {
	test := ostrel.NewTest(t)
	must[struct{}](t, test, "remind", Reminder{Key: "a", After: 60})
	must[struct{}](t, test, "remind", Reminder{Key: "b", After: -1})
	test.Advance(2 * time.Minute)
	same(t, "after the tick", must[Purse](t, test, "look", nil), Purse{Coins: 100})
	test.Advance(time.Hour)
	same(t, "after the night", must[Purse](t, test, "look", nil), Purse{Coins: 100, Pot: 1000})
	got := must[Standing](t, test, "ranking", Scored{Member: "night"})
	same(t, "board", got.Top, []Entry{{Member: "night", Score: 1, Place: 1}})
}

func TestModuleCalls(t *testing.T) {
	test := ostrel.NewTest(t)
	ostrel.TestStub(test, "bank", "charge", func(c Charge) (Receipt, error) {
		if c.Amount > 100 {
			return Receipt{}, ErrBroke
		}
		return Receipt{ID: fmt.Sprintf("r%d", c.Amount)}, nil
	})
	same(t, "pay", must[Receipt](t, test, "pay", Charge{Amount: 7}), Receipt{ID: "r7"})
	if _, err := ostrel.TestCall[Receipt](test, "pay", Charge{Amount: 700}); !errors.Is(err, ErrBroke) {
		t.Fatalf("pay 700: %v", err)
	}
	message := failure(t, func(test *ostrel.Test) { ostrel.TestCall[Receipt](test, "audit", nil) })
	same(t, "failure", message, `ostrel: audit: module "shop" does not require "mint"`)
}

func TestProfiles(t *testing.T) {
	test := ostrel.NewTest(t)
	test.Profile("ann", ostrel.Profile{Nickname: "Ann", Avatar: "ann.png"})
	same(t, "profiles", must[Profiles](t, test, "who", Names{Players: []string{"ann", "ghost", "player"}}),
		Profiles{"ann": {Nickname: "Ann", Avatar: "ann.png"}, "player": {}})
}
