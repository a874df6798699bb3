package ostrel

import (
	"encoding/json"
	"fmt"
	"time"
)

// operationRequest is one data operation. Every field but Op is left out of
// the JSON when it has its zero value.
type operationRequest struct {
	Op       string          `json:"op"`
	Name     string          `json:"name,omitempty"`
	Key      string          `json:"key,omitempty"`
	Field    string          `json:"field,omitempty"`
	Function string          `json:"function,omitempty"`
	Amount   int64           `json:"amount,omitempty"`
	Body     json.RawMessage `json:"body,omitempty"`
	Asset    string          `json:"asset,omitempty"`
	At       *time.Time      `json:"at,omitempty"`
	Every    int64           `json:"every,omitempty"`
	Max      int64           `json:"max,omitempty"`
	Member   string          `json:"member,omitempty"`
	Previous bool            `json:"previous,omitempty"`
	Period   string          `json:"period,omitempty"`
	Order    string          `json:"order,omitempty"`
	Player   string          `json:"player,omitempty"`
}

// operationResponse is the host's answer to one data operation.
type operationResponse struct {
	Number  int64           `json:"number"`
	Found   bool            `json:"found"`
	Body    json.RawMessage `json:"body"`
	Error   string          `json:"error"`
	Message string          `json:"message"`
}

// operate performs one data operation through the transport. Limits and
// refusals are the host's; nothing is checked or retried here.
func operate(request operationRequest) operationResponse {
	var response operationResponse
	decode(operation(encode(request)), &response)
	return response
}

// insufficient turns the answer of a spend or debit into its result.
func insufficient(response operationResponse) error {
	if response.Error == errorInsufficient {
		return ErrInsufficient
	}
	return nil
}

// Amount is an amount of one asset, such as a price or a reward.
type Amount struct {
	Asset  string `json:"asset"`
	Amount int64  `json:"amount"`
}

// Counter is a whole number that only the module changes.
type Counter struct {
	name string
	key  string
}

// NewCounter gives the handle of a counter; the generated glue makes them.
func NewCounter(name, key string) Counter {
	return Counter{name: name, key: key}
}

// Get gives the count.
func (c Counter) Get() int64 {
	return operate(operationRequest{Op: opCounterGet, Name: c.name, Key: c.key}).Number
}

// Add adds an amount.
func (c Counter) Add(amount int64) {
	operate(operationRequest{Op: opCounterAdd, Name: c.name, Key: c.key, Amount: amount})
}

// Spend takes an amount away. When the count is below the amount it changes
// nothing and gives ErrInsufficient.
func (c Counter) Spend(amount int64) error {
	return insufficient(operate(operationRequest{Op: opCounterSpend, Name: c.name, Key: c.key, Amount: amount}))
}

// Set makes the count the value.
func (c Counter) Set(value int64) {
	operate(operationRequest{Op: opCounterSet, Name: c.name, Key: c.key, Amount: value})
}

// Value is one stored value of type T.
type Value[T any] struct {
	name string
	key  string
}

// NewValue gives the handle of a value; the generated glue makes them.
func NewValue[T any](name, key string) Value[T] {
	return Value[T]{name: name, key: key}
}

// Get gives the value, and false when none is stored.
func (v Value[T]) Get() (T, bool) {
	var value T
	response := operate(operationRequest{Op: opValueGet, Name: v.name, Key: v.key})
	if !response.Found {
		return value, false
	}
	decode(response.Body, &value)
	return value, true
}

// Put stores the value.
func (v Value[T]) Put(value T) {
	operate(operationRequest{Op: opValuePut, Name: v.name, Key: v.key, Body: encode(value)})
}

// Delete removes the value.
func (v Value[T]) Delete() {
	operate(operationRequest{Op: opValueDelete, Name: v.name, Key: v.key})
}

// Records holds one record of type R per key.
type Records[R any] struct {
	build func(key string) *R
}

// NewRecords gives the handle of records; the generated glue makes them.
func NewRecords[R any](build func(key string) *R) Records[R] {
	return Records[R]{build: build}
}

// Get gives the record of the key. It reads nothing: the record's fields are
// handles bound to the key.
func (r Records[R]) Get(key string) *R {
	return r.build(key)
}

// Ledger is the wallet of the player of the running call.
type Ledger struct{}

// Balance gives the balance of an asset.
func (Ledger) Balance(asset string) int64 {
	return operate(operationRequest{Op: opLedgerBalance, Asset: asset}).Number
}

// Credit adds an amount of an asset.
func (Ledger) Credit(asset string, amount int64) {
	operate(operationRequest{Op: opLedgerCredit, Asset: asset, Amount: amount})
}

// Debit takes an amount of an asset away. When the balance is below the
// amount it changes nothing and gives ErrInsufficient.
func (Ledger) Debit(asset string, amount int64) error {
	return insufficient(operate(operationRequest{Op: opLedgerDebit, Asset: asset, Amount: amount}))
}

// Pay debits a price.
func (l Ledger) Pay(price Amount) error {
	return l.Debit(price.Asset, price.Amount)
}

// Grant credits each reward, in order.
func (l Ledger) Grant(rewards ...Amount) {
	for _, reward := range rewards {
		l.Credit(reward.Asset, reward.Amount)
	}
}

// Content is a catalog of rows of type T that the module reads.
type Content[T any] struct {
	name string
}

// Catalog gives the handle of a catalog. It is for generated code: modules
// use the variable generated for each declared catalog.
func Catalog[T any](name string) Content[T] {
	return Content[T]{name: name}
}

// All gives every row in order. The host is asked once per call; later reads
// in the same call decode the same rows again.
func (c Content[T]) All() []T {
	rows, ok := contentRows[c.name]
	if !ok {
		rows = operate(operationRequest{Op: opContentList, Name: c.name}).Body
		if contentRows == nil {
			contentRows = map[string][]byte{}
		}
		contentRows[c.name] = rows
	}
	var values []T
	decode(rows, &values)
	return values
}

// Single gives the only row of a single catalog.
func (c Content[T]) Single() T {
	rows := c.All()
	if len(rows) != 1 {
		abort(fmt.Sprintf("catalog %s is single and holds %d rows", c.name, len(rows)))
	}
	return rows[0]
}

// Get gives the row of a key, and false when there is none.
func (c Content[T]) Get(key string) (T, bool) {
	return found[T](operate(operationRequest{Op: opContentGet, Name: c.name, Key: key}))
}

// By gives the rows whose indexed field holds the value, in order.
func (c Content[T]) By(field string, value any) []T {
	var rows []T
	decode(operate(operationRequest{Op: opContentBy, Name: c.name, Field: field, Body: encode(value)}).Body, &rows)
	return rows
}

// Active gives the rows whose window is open now, in order.
func (c Content[T]) Active() []T {
	var rows []T
	decode(operate(operationRequest{Op: opContentActive, Name: c.name}).Body, &rows)
	return rows
}

// Current gives the row whose exclusive window is open now, and false when
// there is none.
func (c Content[T]) Current() (T, bool) {
	return found[T](operate(operationRequest{Op: opContentCurrent, Name: c.name}))
}

// found decodes the body of an answer that may have found nothing.
func found[T any](response operationResponse) (T, bool) {
	var value T
	if !response.Found {
		return value, false
	}
	decode(response.Body, &value)
	return value, true
}

// Emitter sends events of type T to players.
type Emitter[T any] struct {
	name string
}

// Event gives the handle of an event. It is for generated code: modules use
// the variable generated for each declared event.
func Event[T any](name string) Emitter[T] {
	return Emitter[T]{name: name}
}

// Emit sends the event to the player of the running call.
func (e Emitter[T]) Emit(payload T) {
	operate(operationRequest{Op: opEventEmit, Name: e.name, Body: encode(payload)})
}

// EmitTo sends the event to a player.
func (e Emitter[T]) EmitTo(player string, payload T) {
	if player == "" {
		abort("ostrel: the event " + e.name + " is sent to an empty player")
	}
	operate(operationRequest{Op: opEventEmit, Name: e.name, Body: encode(payload), Player: player})
}

// DecodeEvent decodes the payload of an event or timer.
func DecodeEvent[T any](payload []byte) T {
	var value T
	decode(payload, &value)
	return value
}

// Timer runs the module's handler of the timer with a payload of type T at a
// set time. One timer is pending per owner, name and key.
type Timer[T any] struct {
	name string
	key  string
}

// NewTimer gives the handle of a timer without key; the generated glue makes
// them.
func NewTimer[T any](name string) Timer[T] {
	return Timer[T]{name: name}
}

// Key gives a copy of the timer with the key, for several pending timers of
// one kind.
func (t Timer[T]) Key(key string) Timer[T] {
	t.key = key
	return t
}

// At schedules the timer, replacing the pending one of the same key.
func (t Timer[T]) At(at time.Time, payload T) {
	operate(operationRequest{Op: opTimerAt, Name: t.name, Key: t.key, At: &at, Body: encode(payload)})
}

// Cancel removes the pending timer, if any.
func (t Timer[T]) Cancel() {
	operate(operationRequest{Op: opTimerCancel, Name: t.name, Key: t.key})
}

// CallModule calls a function of a required module. Arguments that are nil
// send none. The packages generated for required modules wrap it in typed
// functions.
func CallModule[T any](module, function string, arguments any) (T, error) {
	var result T
	request := operationRequest{Op: opModuleCall, Name: module, Function: function}
	if arguments != nil {
		request.Body = encode(arguments)
	}
	response := operate(request)
	if response.Error != "" {
		return result, Error(response.Error, response.Message)
	}
	decode(response.Body, &result)
	return result, nil
}
