// A shop: players earn coins and buy items, which the inventory module keeps.
package main

import (
	"errors"
	"time"

	"example.com/shop/requires/inventory"
	"ostrel.dev/sdk/ostrel"
)

var (
	ErrBroke       = ostrel.Error("broke", "not enough coins")
	ErrUnknownItem = ostrel.Error("unknown_item", "the shop does not sell this item")
)

type Shopper struct {
	ostrel.Player
	Coins   ostrel.Counter
	Granted ostrel.Counter `ostrel:"granted"`
	Level   ostrel.Value[int64]
	Note    ostrel.Value[string]
	Remind  ostrel.Timer[Reminder]
}

type Market struct {
	ostrel.Project
	Sales     ostrel.Counter
	Restocked ostrel.Counter
	Restock   ostrel.Timer[Restock]
}

// Buy pays for an item and has the inventory module hand it over. When the
// inventory refuses, the payment is rolled back with the call.
//
//ostrel:mutation
func (s *Shopper) Buy(order BuyArgs) (Receipt, error) {
	item, ok := items.Get(order.Item)
	if !ok {
		return Receipt{}, ErrUnknownItem
	}
	price := item.Price - settings.Get().Discount
	if err := s.Coins.Spend(price); err != nil {
		if errors.Is(err, ostrel.ErrInsufficient) {
			return Receipt{}, ErrBroke
		}
		return Receipt{}, err
	}
	stock, err := inventory.GrantItem(inventory.GrantArgs{Item: item.ID, Count: 1})
	if err != nil {
		return Receipt{}, err
	}
	s.Market().Sales.Add(1)
	return Receipt{Item: item.ID, Paid: price, Held: stock.Count, At: ostrel.Now()}, nil
}

//ostrel:mutation
func (s *Shopper) Earn(earned Earned) error {
	s.Coins.Add(earned.Amount)
	if s.Coins.Get() >= 100 {
		levelUp.Emit(LevelUp{Level: 2})
	}
	return nil
}

//ostrel:query
func (s *Shopper) Balance() (int64, error) {
	return s.Coins.Get(), nil
}

//ostrel:query name=tools
func (s *Shopper) ListTools() ([]Item, error) {
	return items.ByKind("tool"), nil
}

//ostrel:mutation
func (s *Shopper) Reset() error {
	s.Coins.Set(0)
	return nil
}

//ostrel:mutation
func (s *Shopper) RemindMe(reminder Reminder) error {
	s.Remind.At(ostrel.Now().Add(time.Hour), reminder)
	return nil
}

//ostrel:mutation server
func (s *Shopper) OrderRestock(restock Restock) error {
	s.Market().Restock.At(ostrel.Now().Add(24*time.Hour), restock)
	return nil
}

//ostrel:on inventory.itemGranted
func (s *Shopper) OnGranted(granted inventory.ItemGranted) error {
	s.Granted.Add(granted.Count)
	return nil
}

//ostrel:on levelUp
func (s *Shopper) OnLevelUp(up LevelUp) error {
	s.Level.Put(up.Level)
	return nil
}

func (s *Shopper) OnRemind(reminder Reminder) error {
	s.Note.Put(reminder.Note)
	return nil
}

func (m *Market) OnRestock(restock Restock) error {
	m.Restocked.Add(restock.Count)
	return nil
}

func main() {}
