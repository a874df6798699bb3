package ostrel

import (
	"errors"
	"strings"
	"testing"
	"time"
)

func TestDecodeArguments(t *testing.T) {
	type options struct {
		Count int64  `json:"count,omitzero"`
		Note  string `json:"note,omitzero"`
	}
	cases := []struct {
		arguments string
		want      options
		message   string
	}{
		{"", options{}, ""},
		{`{"count":3}`, options{Count: 3}, ""},
		{`{"count":3,"colour":"red"}`, options{}, `arguments do not match the function: json: unknown field "colour"`},
		{`{"count":"3"}`, options{}, "arguments do not match the function: json: cannot unmarshal"},
		{`[`, options{}, "arguments do not match the function: "},
		{`{}x`, options{}, "arguments do not match the function: invalid character 'x' after top-level value"},
		{`{"count":3} {"count":4}`, options{}, "arguments do not match the function: invalid character '{' after top-level value"},
	}
	for _, c := range cases {
		got, err := DecodeArguments[options]([]byte(c.arguments))
		if c.message == "" {
			if err != nil || got != c.want {
				t.Errorf("DecodeArguments(%q) = %+v, %v; want %+v", c.arguments, got, err, c.want)
			}
			continue
		}
		var moduleError *ModuleError
		if !errors.As(err, &moduleError) || moduleError.Code != "invalid_arguments" ||
			!strings.HasPrefix(moduleError.Message, c.message) || got != (options{}) {
			t.Errorf("DecodeArguments(%q) = %+v, %v; want the code invalid_arguments and a message beginning %q", c.arguments, got, err, c.message)
		}
	}
}

func TestModuleErrorMatchesByCode(t *testing.T) {
	soldOut := Error("sold_out", "the item is sold out")
	detailed := soldOut.With("sword")
	if detailed.Error() != "sold_out: the item is sold out: sword" {
		t.Errorf("With gave %q", detailed.Error())
	}
	if soldOut.Message != "the item is sold out" {
		t.Errorf("With changed the original: %q", soldOut.Message)
	}
	cases := []struct {
		err  error
		want bool
	}{
		{detailed, true},
		{Error("sold_out", "other words"), true},
		{wrapped{Error("sold_out", "x")}, true},
		{Error("closed", "the item is sold out"), false},
		{errors.New("sold_out: the item is sold out"), false},
		{nil, false},
	}
	for _, c := range cases {
		if got := errors.Is(c.err, soldOut); got != c.want {
			t.Errorf("errors.Is(%v, soldOut) = %t, want %t", c.err, got, c.want)
		}
	}
	if errors.Is(soldOut, (*ModuleError)(nil)) {
		t.Error("a module error matches a nil *ModuleError")
	}
}

type wrapped struct{ err error }

func (w wrapped) Error() string { return "buy: " + w.err.Error() }
func (w wrapped) Unwrap() error { return w.err }

func TestWindow(t *testing.T) {
	now := time.Date(2026, 1, 5, 12, 0, 0, 0, time.UTC)
	hour := time.Hour
	cases := []struct {
		name                   string
		window                 Window
		open, closed, finished bool
	}{
		{"no start or end", Window{}, true, false, false},
		{"started at the clock", Window{Start: now}, true, false, false},
		{"starts later", Window{Start: now.Add(time.Nanosecond)}, false, true, false},
		{"ends at the clock", Window{Start: now.Add(-hour), End: now}, false, true, true},
		{"ends later", Window{Start: now.Add(-hour), End: now.Add(hour)}, true, false, false},
		{"only an end, passed", Window{End: now.Add(-hour)}, false, true, true},
	}
	saved := invocation
	defer func() { invocation = saved }()
	invocation = callInput{Now: now}
	for _, c := range cases {
		if c.window.Open() != c.open || c.window.Closed() != c.closed || c.window.Finished() != c.finished {
			t.Errorf("%s: open %t, closed %t, finished %t; want %t, %t, %t", c.name,
				c.window.Open(), c.window.Closed(), c.window.Finished(), c.open, c.closed, c.finished)
		}
	}
}

func TestRecordsJSON(t *testing.T) {
	at := time.Date(2026, 1, 5, 12, 0, 0, 500000000, time.UTC)
	cases := []struct {
		value any
		want  string
	}{
		{Window{}, `{}`},
		{Window{Start: at}, `{"start":"2026-01-05T12:00:00.5Z"}`},
		{RegenState{Value: 5, Max: 5, Every: 60, At: at}, `{"value":5,"max":5,"every":60,"at":"2026-01-05T12:00:00.5Z"}`},
		{Entry{Member: "ann", Score: 20, Place: 1}, `{"member":"ann","score":20,"place":1}`},
		{Amount{Asset: "gold", Amount: 3}, `{"asset":"gold","amount":3}`},
		{Profile{Nickname: "Ann"}, `{"nickname":"Ann","avatar":""}`},
		{operationRequest{Op: opCounterGet}, `{"op":"counter.get"}`},
		{operationResponse{}, `{"number":0,"found":false,"body":null,"error":"","message":""}`},
		{logEntry{Level: levelWarn, Message: "a < b"}, `{"level":"warn","message":"a \u003c b"}`},
		{callInput{Function: "buy", Kind: "mutation", PlayerID: "p", Now: at, Seed: 1, Environment: "test", DayStart: "00:00"},
			`{"function":"buy","kind":"mutation","playerId":"p","now":"2026-01-05T12:00:00.5Z","seed":1,"environment":"test","dayStart":"00:00"}`},
	}
	for _, c := range cases {
		if got := string(encode(c.value)); got != c.want {
			t.Errorf("%T encodes as %s, want %s", c.value, got, c.want)
		}
	}
}
