package main

import (
	"errors"
	"testing"
	"time"

	"example.com/shop/requires/inventory"
	"ostrel.dev/sdk/ostrel"
)

func stock(game Game, held int64, err error) {
	inventory.StubGrantItem(game.Test, func(grant inventory.GrantArgs) (inventory.Stock, error) {
		return inventory.Stock{Item: grant.Item, Count: held}, err
	})
}

func shelves(game Game) {
	items.Put(game, Item{ID: "axe", Kind: "tool", Price: 30}, Item{ID: "pie", Kind: "food", Price: 15})
	settings.Put(game, Settings{Discount: 10})
}

func TestBuy(t *testing.T) {
	game := NewGame(t)
	shelves(game)
	stock(game, 3, nil)
	if err := game.Earn(Earned{Amount: 50}); err != nil {
		t.Fatal(err)
	}
	receipt, err := game.Buy(BuyArgs{Item: "axe"})
	if err != nil {
		t.Fatal(err)
	}
	if receipt.Item != "axe" || receipt.Paid != 20 || receipt.Held != 3 || !receipt.At.Equal(game.Now()) {
		t.Fatalf("receipt %+v", receipt)
	}
	if balance, err := game.Balance(); err != nil || balance != 30 {
		t.Fatalf("Balance = %d, %v", balance, err)
	}
	if sales := game.Project().Sales.Get(); sales != 1 {
		t.Fatalf("sales = %d", sales)
	}
	if tools, err := game.ListTools(); err != nil || len(tools) != 1 || tools[0].ID != "axe" {
		t.Fatalf("tools = %+v, %v", tools, err)
	}
}

func TestARefusedGrantRollsThePaymentBack(t *testing.T) {
	game := NewGame(t)
	shelves(game)
	stock(game, 0, inventory.ErrTooMany)
	game.Player().Coins.Set(50)
	if _, err := game.Buy(BuyArgs{Item: "axe"}); !errors.Is(err, inventory.ErrTooMany) {
		t.Fatalf("err = %v", err)
	}
	if coins := game.Player().Coins.Get(); coins != 50 {
		t.Fatalf("coins = %d", coins)
	}
	if _, err := game.Buy(BuyArgs{Item: "boat"}); !errors.Is(err, ErrUnknownItem) {
		t.Fatalf("err = %v", err)
	}
	game.Player().Coins.Set(5)
	if _, err := game.Buy(BuyArgs{Item: "pie"}); !errors.Is(err, inventory.ErrTooMany) {
		t.Fatalf("err = %v", err)
	}
	stock(game, 1, nil)
	if _, err := game.Buy(BuyArgs{Item: "pie"}); err != nil {
		t.Fatalf("the discount makes the pie cost 5: %v", err)
	}
	if _, err := game.Buy(BuyArgs{Item: "axe"}); !errors.Is(err, ErrBroke) {
		t.Fatalf("err = %v", err)
	}
}

func TestEventsAndHandlers(t *testing.T) {
	game := NewGame(t)
	if err := game.Earn(Earned{Amount: 120}); err != nil {
		t.Fatal(err)
	}
	ups := ostrel.TestEmitted(game.Test, levelUp)
	if len(ups) != 1 || ups[0].Level != 2 {
		t.Fatalf("emitted %+v", ups)
	}
	if err := game.OnLevelUp(ups[0]); err != nil {
		t.Fatal(err)
	}
	if err := game.OnGranted(inventory.ItemGranted{Item: "axe", Count: 4}); err != nil {
		t.Fatal(err)
	}
	if level, _ := game.Player().Level.Get(); level != 2 {
		t.Fatalf("level = %d", level)
	}
	if granted := game.Player().Granted.Get(); granted != 4 {
		t.Fatalf("granted = %d", granted)
	}
	if err := game.Reset(); err != nil {
		t.Fatal(err)
	}
	if coins := game.Player().Coins.Get(); coins != 0 {
		t.Fatalf("coins = %d", coins)
	}
}

func TestTimers(t *testing.T) {
	game := NewGame(t)
	if err := game.RemindMe(Reminder{Note: "water the plants"}); err != nil {
		t.Fatal(err)
	}
	if err := game.OrderRestock(Restock{Count: 5}); err != nil {
		t.Fatal(err)
	}
	game.Advance(30 * time.Minute)
	if _, found := game.Player().Note.Get(); found {
		t.Fatal("the reminder ran early")
	}
	game.Advance(time.Hour)
	if note, _ := game.Player().Note.Get(); note != "water the plants" {
		t.Fatalf("note = %q", note)
	}
	game.Advance(24 * time.Hour)
	if restocked := game.Project().Restocked.Get(); restocked != 5 {
		t.Fatalf("restocked = %d", restocked)
	}
}
