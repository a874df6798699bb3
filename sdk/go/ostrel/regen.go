package ostrel

import "time"

// RegenRule is how a meter refills: one point every Every seconds, up to Max.
type RegenRule struct {
	Every int64 `json:"every"`
	Max   int64 `json:"max"`
}

// RegenState is a meter as read at At. NextAt and FullAt are set while the
// meter refills.
type RegenState struct {
	Value  int64     `json:"value"`
	Max    int64     `json:"max"`
	Every  int64     `json:"every"`
	NextAt time.Time `json:"nextAt,omitzero"`
	FullAt time.Time `json:"fullAt,omitzero"`
	At     time.Time `json:"at"`
}

// Regen declares a meter that refills over time, such as energy or lives. Its
// rule is given where it is used, with With.
type Regen struct {
	name string
	key  string
}

// NewRegen gives the declaration of a meter; the generated glue makes them.
func NewRegen(name, key string) Regen {
	return Regen{name: name, key: key}
}

// With gives the meter bound to a rule. Every operation carries the rule.
func (r Regen) With(rule RegenRule) Meter {
	return Meter{name: r.name, key: r.key, rule: rule}
}

// Meter is a refilling meter bound to its rule.
type Meter struct {
	name string
	key  string
	rule RegenRule
}

func (m Meter) request(op string, amount int64) operationRequest {
	return operationRequest{Op: op, Name: m.name, Key: m.key, Amount: amount, Every: m.rule.Every, Max: m.rule.Max}
}

// Get reads the meter.
func (m Meter) Get() RegenState {
	var state RegenState
	decode(operate(m.request(opRegenGet, 0)).Body, &state)
	return state
}

// Spend takes points away. When the meter holds fewer it changes nothing and
// gives ErrInsufficient.
func (m Meter) Spend(amount int64) error {
	return insufficient(operate(m.request(opRegenSpend, amount)))
}

// Add adds points, also beyond the maximum.
func (m Meter) Add(amount int64) {
	operate(m.request(opRegenAdd, amount))
}

// Fill fills the meter up to its maximum.
func (m Meter) Fill() {
	operate(m.request(opRegenFill, 0))
}
