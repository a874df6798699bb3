//go:build !wasip1

package ostrel

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"reflect"
	"runtime"
	"strings"
	"testing"
	"time"
)

// The harness is tested against a scripted host that answers in the same
// process and records every line it is sent, and against this test binary
// started as a host process (TestMain).

const emptyAnswer = `{"number":0,"found":false,"body":null,"error":"","message":""}`

// fakeHost answers each request line at once, through answer, and keeps the
// lines. It stands in for both pipes of the host process.
type fakeHost struct {
	lines   []string
	answer  func(op, line string) string
	pending bytes.Buffer
}

func (h *fakeHost) Write(p []byte) (int, error) {
	line := strings.TrimSuffix(string(p), "\n")
	h.lines = append(h.lines, line)
	var request struct {
		Op string `json:"op"`
	}
	_ = json.Unmarshal(p, &request)
	answer := ""
	if h.answer != nil {
		answer = h.answer(request.Op, line)
	}
	if answer == "" {
		answer = emptyAnswer
	}
	h.pending.WriteString(answer + "\n")
	return len(p), nil
}

func (h *fakeHost) Read(p []byte) (int, error) { return h.pending.Read(p) }

// since gives the lines sent from the n-th on.
func (h *fakeHost) since(n int) []string { return append([]string(nil), h.lines[n:]...) }

// fakeT records what a test would print; Fatalf ends the goroutine as
// testing.T does.
type fakeT struct {
	fatals   []string
	logs     []string
	cleanups []func()
}

func (f *fakeT) Helper() {}
func (f *fakeT) Fatalf(format string, arguments ...any) {
	f.fatals = append(f.fatals, fmt.Sprintf(format, arguments...))
	runtime.Goexit()
}
func (f *fakeT) Logf(format string, arguments ...any) {
	f.logs = append(f.logs, fmt.Sprintf(format, arguments...))
}
func (f *fakeT) Cleanup(function func()) { f.cleanups = append(f.cleanups, function) }

func (f *fakeT) fatal() string {
	if len(f.fatals) == 0 {
		return ""
	}
	return f.fatals[0]
}

const shopManifest = `{"module":"shop","abi":16,"functions":{"buy":{"kind":"mutation"},"look":{"kind":"query"}},"on":["shop.sold"]}`

// useModule registers a module with the manifest above and the dispatcher,
// connects the scripted host, and restores both after the test.
func useModule(t *testing.T, dispatch func(function string, arguments []byte) (any, error), answer func(op, line string) string) *fakeHost {
	t.Helper()
	savedRegistration, savedHost := registration, host
	fake := &fakeHost{answer: answer}
	registration = registrationRecord{manifest: shopManifest, dispatch: dispatch}
	host = hostConnection{started: true, input: fake, output: bufio.NewReader(fake)}
	t.Cleanup(func() {
		registration, host = savedRegistration, savedHost
		invocation, random, contentRows = callInput{}, nil, nil
	})
	return fake
}

// scenario runs the body as one test of the module, in its own goroutine as
// the testing package runs tests, and then runs the test's cleanups.
func scenario(body func(test *Test)) *fakeT {
	testing := &fakeT{}
	done := make(chan struct{})
	go func() {
		defer close(done)
		body(NewTest(testing))
	}()
	<-done
	for i := len(testing.cleanups) - 1; i >= 0; i-- {
		testing.cleanups[i]()
	}
	return testing
}

func equalLines(t *testing.T, label string, got, want []string) {
	t.Helper()
	if !reflect.DeepEqual(got, want) {
		t.Errorf("%s: lines sent\n  %s\nwant\n  %s", label, strings.Join(got, "\n  "), strings.Join(want, "\n  "))
	}
}

var errSoldOut = Error("sold_out", "the item is sold out")

func TestNewTestAndCalls(t *testing.T) {
	var seeds []int64
	var contexts []callInput
	dispatch := func(function string, arguments []byte) (any, error) {
		seeds = append(seeds, Random().Int64())
		contexts = append(contexts, invocation)
		switch function {
		case "buy":
			NewCounter("coins", "").Add(5)
			request, err := DecodeArguments[struct {
				Item string `json:"item"`
			}](arguments)
			if err != nil {
				return nil, err
			}
			if request.Item == "sword" {
				return nil, fmt.Errorf("buy: %w", errSoldOut.With("sword"))
			}
			return map[string]string{"bought": request.Item}, nil
		case "look":
			return []int64{NewCounter("coins", "").Get()}, nil
		}
		return struct{}{}, nil
	}
	fake := useModule(t, dispatch, func(op, line string) string {
		if op == opCounterGet {
			return `{"number":5,"found":false,"body":null,"error":"","message":""}`
		}
		return ""
	})
	testing := scenario(func(test *Test) {
		bought, err := TestCall[map[string]string](test, "buy", map[string]string{"item": "shield"})
		if err != nil || bought["bought"] != "shield" {
			t.Errorf("buy = %v, %v", bought, err)
		}
		_, err = TestCall[map[string]string](test, "buy", map[string]string{"item": "sword"})
		var moduleError *ModuleError
		if !errors.Is(err, errSoldOut) || !errors.As(err, &moduleError) || err.Error() != "sold_out: the item is sold out: sword" {
			t.Errorf("buy of a sword = %v, want the module error alone", err)
		}
		looked, err := TestCall[[]int64](test, "look", nil)
		if err != nil || len(looked) != 1 || looked[0] != 5 {
			t.Errorf("look = %v, %v", looked, err)
		}
		if _, err := TestCall[struct{}](test, "shop.sold", map[string]int{"price": 3}); err != nil {
			t.Errorf("shop.sold: %v", err)
		}
		if Now() != testStart || Environment() != "test" || (Player{}).ID() != "player" {
			t.Errorf("idle context %+v", invocation)
		}
	})
	if testing.fatal() != "" {
		t.Fatalf("the test failed: %s", testing.fatal())
	}
	equalLines(t, "calls", fake.lines, []string{
		`{"op":"test.reset","body":` + shopManifest + `}`,
		`{"op":"test.as","at":"2026-01-05T12:00:00Z","player":"player"}`,
		`{"op":"test.begin","function":"buy","mutation":true}`,
		`{"op":"counter.add","name":"coins","amount":5}`,
		`{"op":"test.finish","commit":true}`,
		`{"op":"test.begin","function":"buy","mutation":true}`,
		`{"op":"counter.add","name":"coins","amount":5}`,
		`{"op":"test.finish"}`,
		`{"op":"test.begin","function":"look"}`,
		`{"op":"counter.get","name":"coins"}`,
		`{"op":"test.finish","commit":true}`,
		`{"op":"test.begin","function":"shop.sold","mutation":true}`,
		`{"op":"test.finish","commit":true}`,
	})
	// Calls get the seeds 1, 2, 3 and 4 and draw what a PCG of that seed draws.
	for i, context := range contexts {
		want := callInput{Function: []string{"buy", "buy", "look", "shop.sold"}[i], Kind: kindMutation, PlayerID: "player",
			Now: testStart, Seed: int64(i + 1), Environment: "test", DayStart: "00:00"}
		if i == 2 {
			want.Kind = kindQuery
		}
		if context != want {
			t.Errorf("call %d ran with %+v, want %+v", i, context, want)
		}
	}
	if len(seeds) != 4 || seeds[0] == seeds[1] {
		t.Errorf("random numbers %v", seeds)
	}
	if activeTest != nil {
		t.Error("a test is still active after its cleanup")
	}
}

func TestCallFailures(t *testing.T) {
	cases := []struct {
		name     string
		call     func(test *Test)
		answer   func(op, line string) string
		fatal    string
		log      string
		finished bool // the running call was finished without commit
	}{
		{
			name:  "unknown function",
			call:  func(test *Test) { TestCall[struct{}](test, "steal", nil) },
			fatal: `ostrel: the module has no function "steal"`,
		},
		{
			name:     "plain error",
			call:     func(test *Test) { TestCall[struct{}](test, "fail", nil) },
			fatal:    "ostrel: fail returned an error that is not a ostrel.Error: disk full",
			finished: true,
		},
		{
			name: "trap in a call",
			call: func(test *Test) { TestCall[struct{}](test, "look", nil) },
			answer: func(op, line string) string {
				if op == opCounterAdd {
					return `{"number":0,"found":false,"body":null,"error":"","message":"","trap":"write operation in a query: counter.add"}`
				}
				return ""
			},
			fatal:    "ostrel: look: write operation in a query: counter.add",
			finished: true,
		},
		{
			name: "log",
			call: func(test *Test) { TestCall[struct{}](test, "look", nil) },
			answer: func(op, line string) string {
				if op == opCounterAdd {
					return `{"number":0,"found":false,"body":null,"error":"","message":"","log":"the event \"sold\" is dropped"}`
				}
				return ""
			},
			log: `ostrel: the event "sold" is dropped`,
		},
		{
			name: "trap outside a call",
			call: func(test *Test) { test.Assets("gold") },
			answer: func(op, line string) string {
				if op == requestAssets {
					return `{"number":0,"found":false,"body":null,"error":"","message":"","trap":"no"}`
				}
				return ""
			},
			fatal: "ostrel: the test: no",
		},
		{
			name:     "nested call",
			call:     func(test *Test) { TestCall[struct{}](test, "nested", nil) },
			fatal:    "ostrel: buy is called while nested runs; a test runs one function at a time",
			finished: true,
		},
		{
			name:     "single catalog with two rows",
			call:     func(test *Test) { TestCall[struct{}](test, "single", nil) },
			answer:   answerOp(opContentList, `{"number":0,"found":false,"body":[{},{}],"error":"","message":""}`),
			fatal:    "ostrel: single: catalog settings is single and holds 2 rows",
			finished: true,
		},
		{
			name:     "event to nobody",
			call:     func(test *Test) { TestCall[struct{}](test, "gift", nil) },
			fatal:    "ostrel: gift: the event sold is sent to an empty player",
			finished: true,
		},
		{
			name:     "answer that does not fit",
			call:     func(test *Test) { TestCall[struct{}](test, "count", nil) },
			answer:   answerOp(opSetList, `{"number":0,"found":false,"body":["a"],"error":"","message":""}`),
			fatal:    "ostrel: count: json.Unmarshal: json: cannot unmarshal",
			finished: true,
		},
		{
			name:     "panic",
			call:     func(test *Test) { TestCall[struct{}](test, "crash", nil) },
			fatal:    "ostrel: crash: panic: the shelf broke",
			finished: true,
		},
		{
			name:     "runtime error",
			call:     func(test *Test) { TestCall[struct{}](test, "index", nil) },
			fatal:    "ostrel: index: panic: runtime error: index out of range [3] with length 0",
			finished: true,
		},
		{
			name:   "content refused",
			call:   func(test *Test) { TestContent(test, Catalog[map[string]string]("items"), map[string]string{"id": ""}) },
			answer: answerOp(requestContent, `{"number":0,"found":false,"body":null,"error":"","message":"content \"items\": row 0: field \"id\" must be a non-empty string"}`),
			fatal:  `ostrel: content "items": row 0: field "id" must be a non-empty string`,
		},
	}
	for _, c := range cases {
		var test *Test
		dispatch := func(function string, arguments []byte) (any, error) {
			switch function {
			case "fail":
				return nil, errors.New("disk full")
			case "nested":
				TestCall[struct{}](test, "buy", nil)
			case "single":
				Catalog[struct{}]("settings").Single()
			case "gift":
				Event[struct{}]("sold").EmitTo("", struct{}{})
			case "count":
				NewSet[int64]("seen", "").All()
			case "crash":
				panic("the shelf\nbroke")
			case "index":
				var items []int
				at := 3
				_ = items[at]
			default:
				NewCounter("coins", "").Add(1)
			}
			return struct{}{}, nil
		}
		fake := useModule(t, dispatch, c.answer)
		registration.manifest = `{"functions":{"buy":{"kind":"mutation"},"look":{"kind":"query"},"fail":{"kind":"mutation"},"nested":{"kind":"mutation"},"single":{"kind":"query"},"gift":{"kind":"mutation"},"count":{"kind":"query"},"crash":{"kind":"query"},"index":{"kind":"query"}}}`
		testing := scenario(func(started *Test) {
			test = started
			c.call(test)
		})
		if got := testing.fatal(); !strings.HasPrefix(got, c.fatal) || (c.fatal == "") != (got == "") {
			t.Errorf("%s: the test failed with %q, want %q", c.name, got, c.fatal)
		}
		if c.log != "" && (len(testing.logs) != 1 || testing.logs[0] != c.log) {
			t.Errorf("%s: logs %q, want %q", c.name, testing.logs, c.log)
		}
		last := fake.lines[len(fake.lines)-1]
		if c.finished && last != `{"op":"test.finish"}` {
			t.Errorf("%s: the last line sent is %s, want the finish without commit", c.name, last)
		}
		if test.call != "" || invocation.Function != "" {
			t.Errorf("%s: %q still runs after the test failed", c.name, test.call)
		}
	}
}

// answerOp answers the one operation with the answer and everything else
// empty.
func answerOp(want, answer string) func(op, line string) string {
	return func(op, line string) string {
		if op == want {
			return answer
		}
		return ""
	}
}

func TestPrimitiveRequests(t *testing.T) {
	at := time.Date(2026, 1, 6, 8, 30, 0, 250000000, time.UTC)
	type reward struct {
		Name string `json:"name"`
	}
	cases := []struct {
		name   string
		action func() any
		line   string
		answer string
		want   any
	}{
		{"counter get", func() any { return NewCounter("coins", "").Get() },
			`{"op":"counter.get","name":"coins"}`, `{"number":7}`, int64(7)},
		{"counter spend refused", func() any { return NewCounter("items.count", "sword").Spend(2) },
			`{"op":"counter.spend","name":"items.count","key":"sword","amount":2}`, `{"error":"insufficient"}`, ErrInsufficient},
		{"counter spend", func() any { return NewCounter("coins", "").Spend(2) },
			`{"op":"counter.spend","name":"coins","amount":2}`, `{"number":1}`, nil},
		{"counter set", func() any { NewCounter("coins", "").Set(0); return nil },
			`{"op":"counter.set","name":"coins"}`, ``, nil},
		{"value missing", func() any { value, ok := NewValue[reward]("best", "").Get(); return []any{value, ok} },
			`{"op":"value.get","name":"best"}`, `{"found":false,"body":null}`, []any{reward{}, false}},
		{"value found", func() any { value, ok := NewValue[reward]("best", "").Get(); return []any{value, ok} },
			`{"op":"value.get","name":"best"}`, `{"found":true,"body":{"name":"axe"}}`, []any{reward{Name: "axe"}, true}},
		{"value put", func() any { NewValue[reward]("best", "k").Put(reward{Name: "<b>"}); return nil },
			`{"op":"value.put","name":"best","key":"k","body":{"name":"\u003cb\u003e"}}`, ``, nil},
		{"set add new", func() any { return NewSet[int32]("seen", "").Add(5) },
			`{"op":"set.add","name":"seen","body":5}`, `{"found":false}`, true},
		{"set add present", func() any { return NewSet[string]("seen", "").Add("a") },
			`{"op":"set.add","name":"seen","body":"a"}`, `{"found":true}`, false},
		{"set remove missing", func() any { return NewSet[string]("seen", "").Remove("a") },
			`{"op":"set.remove","name":"seen","body":"a"}`, `{"found":false}`, false},
		{"set list", func() any { return NewSet[uint8]("seen", "").All() },
			`{"op":"set.list","name":"seen"}`, `{"body":[1,5,10]}`, []uint8{1, 5, 10}},
		{"meter spend", func() any { return NewRegen("energy", "").With(RegenRule{Every: 60, Max: 5}).Spend(1) },
			`{"op":"regen.spend","name":"energy","amount":1,"every":60,"max":5}`, `{"error":"insufficient"}`, ErrInsufficient},
		{"meter get", func() any { return NewRegen("energy", "").With(RegenRule{Every: 60, Max: 5}).Get() },
			`{"op":"regen.get","name":"energy","every":60,"max":5}`, `{"body":{"value":5,"max":5,"every":60,"at":"2026-01-06T08:30:00.25Z"}}`,
			RegenState{Value: 5, Max: 5, Every: 60, At: at}},
		{"sorted set score", func() any {
			score, ok := NewSortedSet("board").Key("eu").Period(Week).Order(Ascending).Previous().Score("ann")
			return []any{score, ok}
		},
			`{"op":"sortedSet.score","name":"board","key":"eu","member":"ann","previous":true,"period":"week","order":"asc"}`,
			`{"number":20,"found":true}`, []any{int64(20), true}},
		{"sorted set top 0", func() any { return NewSortedSet("board").Top(0) },
			`{"op":"sortedSet.top","name":"board"}`, `{"body":[]}`, []Entry{}},
		{"sorted set best", func() any { NewSortedSet("board").Order(Descending).Best("ann", 0); return nil },
			`{"op":"sortedSet.best","name":"board","member":"ann","order":"desc"}`, ``, nil},
		{"ledger pay", func() any { return Player{}.Wallet().Pay(Amount{Asset: "gold", Amount: 3}) },
			`{"op":"ledger.debit","amount":3,"asset":"gold"}`, `{"number":4}`, nil},
		{"content get", func() any { row, ok := Catalog[reward]("items").Get("axe"); return []any{row, ok} },
			`{"op":"content.get","name":"items","key":"axe"}`, `{"found":true,"body":{"name":"axe"}}`, []any{reward{Name: "axe"}, true}},
		{"content by", func() any { return Catalog[reward]("items").By("rarity", "rare") },
			`{"op":"content.by","name":"items","field":"rarity","body":"rare"}`, `{"body":[{"name":"axe"}]}`, []reward{{Name: "axe"}}},
		{"emit to", func() any { Event[reward]("sold").EmitTo("ann", reward{Name: "axe"}); return nil },
			`{"op":"event.emit","name":"sold","body":{"name":"axe"},"player":"ann"}`, ``, nil},
		{"timer at", func() any { NewTimer[reward]("expire").Key("k").At(at, reward{}); return nil },
			`{"op":"timer.at","name":"expire","key":"k","body":{"name":""},"at":"2026-01-06T08:30:00.25Z"}`, ``, nil},
		{"module call without arguments", func() any { _, err := CallModule[struct{}]("bank", "open", nil); return err },
			`{"op":"module.call","name":"bank","function":"open"}`, ``, nil},
		{"module profiles", func() any { return Profiles([]string{"ann", "ghost"}) },
			`{"op":"player.profiles","body":["ann","ghost"]}`, `{"body":{"ann":{"nickname":"Ann","avatar":""}}}`,
			map[string]Profile{"ann": {Nickname: "Ann"}}},
	}
	for _, c := range cases {
		fake := useModule(t, func(string, []byte) (any, error) { return struct{}{}, nil }, func(op, line string) string {
			if op == opModuleCall || strings.HasPrefix(op, "test.") {
				return ""
			}
			return c.answer
		})
		var got any
		testing := scenario(func(test *Test) {
			TestStub(test, "bank", "open", func(struct{}) (struct{}, error) { return struct{}{}, nil })
			sent := len(fake.lines)
			got = c.action()
			equalLines(t, c.name, fake.since(sent), []string{c.line})
		})
		if testing.fatal() != "" {
			t.Errorf("%s: the test failed: %s", c.name, testing.fatal())
		}
		if !reflect.DeepEqual(got, c.want) {
			t.Errorf("%s: got %#v, want %#v", c.name, got, c.want)
		}
	}
}

func TestStubs(t *testing.T) {
	type grant struct {
		Item string `json:"item"`
	}
	var results []string
	dispatch := func(function string, arguments []byte) (any, error) {
		count, err := CallModule[int64]("bank", "grant", grant{Item: "axe"})
		results = append(results, fmt.Sprint(count, " ", err))
		return struct{}{}, nil
	}
	cases := []struct {
		name  string
		stub  func(grant) (int64, error)
		want  string
		fatal string
	}{
		{"result", func(g grant) (int64, error) { return int64(len(g.Item)), nil }, "3 <nil>", ""},
		{"module error", func(grant) (int64, error) { return 0, fmt.Errorf("bank: %w", Error("closed", "the bank is closed")) },
			"0 closed: the bank is closed", ""},
		{"plain error", func(grant) (int64, error) { return 0, errors.New("boom") }, "",
			"ostrel: buy: the stub of bank.grant returned an error that is not a ostrel.Error: boom"},
		{"no stub", nil, "",
			"ostrel: buy: the function bank.grant has no stub in this test; give it one with the Stub function of the package bank"},
	}
	for _, c := range cases {
		results = nil
		fake := useModule(t, dispatch, nil)
		testing := scenario(func(test *Test) {
			if c.stub != nil {
				TestStub(test, "bank", "grant", c.stub)
			}
			TestCall[struct{}](test, "buy", nil)
		})
		if testing.fatal() != c.fatal {
			t.Errorf("%s: the test failed with %q, want %q", c.name, testing.fatal(), c.fatal)
		}
		if c.want != "" && (len(results) != 1 || results[0] != c.want) {
			t.Errorf("%s: CallModule gave %q, want %q", c.name, results, c.want)
		}
		if !strings.Contains(strings.Join(fake.lines, "\n"), `{"op":"module.call","name":"bank","function":"grant","body":{"item":"axe"}}`) {
			t.Errorf("%s: the host was not asked about the call: %q", c.name, fake.lines)
		}
	}
}

func TestContentCache(t *testing.T) {
	items := Catalog[map[string]string]("items")
	var seen [][]map[string]string
	dispatch := func(string, []byte) (any, error) {
		seen = append(seen, items.All(), items.All())
		return struct{}{}, nil
	}
	var rows = `[{"id":"axe"}]`
	fake := useModule(t, dispatch, func(op, line string) string {
		if op == opContentList {
			return `{"number":0,"found":false,"body":` + rows + `,"error":"","message":""}`
		}
		return ""
	})
	testing := scenario(func(test *Test) {
		TestCall[struct{}](test, "look", nil)
		TestContent(test, items)
		TestContent(test, items, map[string]string{"id": "bow"}, map[string]string{"id": "<"})
		rows = `[{"id":"bow"}]`
		if got := items.All(); len(got) != 1 || got[0]["id"] != "bow" {
			t.Errorf("rows after TestContent: %v", got)
		}
		TestCall[struct{}](test, "look", nil)
	})
	if testing.fatal() != "" {
		t.Fatalf("the test failed: %s", testing.fatal())
	}
	lists, contents := 0, []string{}
	for _, line := range fake.lines {
		if strings.Contains(line, `"op":"content.list"`) {
			lists++
		}
		if strings.Contains(line, `"op":"test.content"`) {
			contents = append(contents, line)
		}
	}
	// Once in the first call, once outside, and once in the second call, which
	// begins with an empty cache.
	if lists != 3 {
		t.Errorf("content.list was sent %d times, want 3", lists)
	}
	equalLines(t, "content", contents, []string{
		`{"op":"test.content","name":"items","body":[]}`,
		`{"op":"test.content","name":"items","body":[{"id":"bow"},{"id":"\u003c"}]}`,
	})
	if len(seen) != 4 || seen[1][0]["id"] != "axe" || seen[2][0]["id"] != "bow" {
		t.Errorf("rows read in the calls: %v", seen)
	}
}

func TestTestRequests(t *testing.T) {
	fake := useModule(t, func(string, []byte) (any, error) { return struct{}{}, nil },
		answerOp(requestEmitted, `{"number":0,"found":false,"body":[{"price":3},{"price":4}],"error":"","message":""}`))
	var payloads, toAnn []struct {
		Price int64 `json:"price"`
	}
	testing := scenario(func(test *Test) {
		sent := len(fake.lines)
		test.Assets()
		test.Assets("gold", "gems")
		test.Profile("ann", Profile{Nickname: "Ann", Avatar: "a.png"})
		test.DayStart(13*time.Hour + 30*time.Minute)
		if invocation.DayStart != "13:30" || PeriodStart(Day) != time.Date(2026, 1, 4, 13, 30, 0, 0, time.UTC) {
			t.Errorf("idle context after DayStart: %+v", invocation)
		}
		test.As("ann")
		sold := Event[struct {
			Price int64 `json:"price"`
		}]("sold")
		payloads = TestEmitted(test, sold)
		toAnn = TestEmittedTo(test, sold, "ann")
		equalLines(t, "test requests", fake.since(sent), []string{
			`{"op":"test.assets","body":null}`,
			`{"op":"test.assets","body":["gold","gems"]}`,
			`{"op":"test.profile","body":{"nickname":"Ann","avatar":"a.png"},"player":"ann"}`,
			`{"op":"test.dayStart","amount":48600000000000}`,
			`{"op":"test.as","at":"2026-01-05T12:00:00Z","player":"ann"}`,
			`{"op":"test.emitted","name":"sold"}`,
			`{"op":"test.emitted","name":"sold","player":"ann"}`,
		})
	})
	if testing.fatal() != "" {
		t.Fatalf("the test failed: %s", testing.fatal())
	}
	if len(payloads) != 2 || payloads[1].Price != 4 || len(toAnn) != 2 {
		t.Errorf("payloads %v and %v", payloads, toAnn)
	}
}

func TestAdvance(t *testing.T) {
	var ran []callInput
	dispatch := func(function string, arguments []byte) (any, error) {
		ran = append(ran, invocation)
		if DecodeEvent[map[string]string](arguments)["fail"] != "" {
			return nil, Error("broken", "the handler broke")
		}
		return struct{}{}, nil
	}
	start := testStart
	due := []string{
		`{"player":"ann","name":"expire","key":"k","payload":{"a":"1"},"at":"2026-01-05T13:00:00Z"}`,
		// Due before the clock: the clock stays where it is.
		`{"player":"","name":"daily","key":"","payload":{},"at":"2026-01-05T12:30:00Z"}`,
		`{"player":"bob","name":"expire","key":"","payload":{},"at":"2026-01-05T14:00:00Z"}`,
	}
	fake := useModule(t, dispatch, func(op, line string) string {
		if op != requestDue || len(due) == 0 {
			return ""
		}
		timer := due[0]
		due = due[1:]
		return `{"number":0,"found":true,"body":` + timer + `,"error":"","message":""}`
	})
	testing := scenario(func(test *Test) {
		sent := len(fake.lines)
		test.Advance(2 * time.Hour)
		if !test.Now().Equal(start.Add(2*time.Hour)) || test.player != "player" {
			t.Errorf("after Advance the clock is %v and the player %q", test.Now(), test.player)
		}
		equalLines(t, "advance", fake.since(sent), []string{
			`{"op":"test.due","at":"2026-01-05T14:00:00Z"}`,
			`{"op":"test.as","at":"2026-01-05T13:00:00Z","player":"ann"}`,
			`{"op":"test.begin","function":"timer:expire","mutation":true}`,
			`{"op":"test.finish","commit":true}`,
			`{"op":"test.due","at":"2026-01-05T14:00:00Z"}`,
			`{"op":"test.as","at":"2026-01-05T13:00:00Z","shared":true}`,
			`{"op":"test.begin","function":"timer:daily","mutation":true}`,
			`{"op":"test.finish","commit":true}`,
			`{"op":"test.due","at":"2026-01-05T14:00:00Z"}`,
			`{"op":"test.as","at":"2026-01-05T14:00:00Z","player":"bob"}`,
			`{"op":"test.begin","function":"timer:expire","mutation":true}`,
			`{"op":"test.finish","commit":true}`,
			`{"op":"test.due","at":"2026-01-05T14:00:00Z"}`,
			`{"op":"test.as","at":"2026-01-05T14:00:00Z","player":"player"}`,
		})
	})
	if testing.fatal() != "" {
		t.Fatalf("the test failed: %s", testing.fatal())
	}
	if len(ran) != 3 || ran[0].PlayerID != "ann" || ran[1].PlayerID != "" || ran[1].Now != start.Add(time.Hour) || ran[2].Seed != 3 {
		t.Errorf("timers ran with %+v", ran)
	}

	// A handler's module error fails the test, naming the timer and its owner.
	due = []string{`{"player":"","name":"daily","key":"","payload":{"fail":"yes"},"at":"2026-01-05T12:00:00Z"}`}
	testing = scenario(func(test *Test) { test.Advance(time.Minute) })
	if want := `ostrel: the handler of the timer "daily" of the shared part failed: broken: the handler broke`; testing.fatal() != want {
		t.Errorf("the test failed with %q, want %q", testing.fatal(), want)
	}

	// A timer that is always due again ends the test after the limit.
	ran = nil
	useModule(t, dispatch, answerOp(requestDue,
		`{"number":0,"found":true,"body":{"player":"ann","name":"again","payload":{},"at":"2026-01-05T12:00:00Z"},"error":"","message":""}`))
	testing = scenario(func(test *Test) { test.Advance(time.Second) })
	if want := "ostrel: 10000 timers ran in one Advance; a handler keeps scheduling itself in the past"; testing.fatal() != want || len(ran) != maxTimerRuns {
		t.Errorf("the test failed with %q after %d runs", testing.fatal(), len(ran))
	}
}

func TestOperationOutsideTestPanics(t *testing.T) {
	defer func() {
		if recovered := recover(); recovered != noTest {
			t.Errorf("recovered %v, want %q", recovered, noTest)
		}
	}()
	NewCounter("coins", "").Get()
}

func TestNoGeneratedCode(t *testing.T) {
	saved := registration
	defer func() { registration = saved }()
	registration = registrationRecord{}
	testing := scenario(func(*Test) { t.Error("NewTest returned") })
	if want := "ostrel: the module has no generated code; run ostrel module generate"; testing.fatal() != want {
		t.Errorf("the test failed with %q, want %q", testing.fatal(), want)
	}
}

// TestMain makes this test binary a host process when OSTREL_SDK_TEST_HOST is
// set: it answers the greeting with the ABI level given there and every other
// request empty, until its input ends.
func TestMain(m *testing.M) {
	if level := os.Getenv("OSTREL_SDK_TEST_HOST"); level != "" {
		scanner := bufio.NewScanner(os.Stdin)
		for scanner.Scan() {
			if strings.Contains(scanner.Text(), `"op":"hello"`) {
				fmt.Printf(`{"number":0,"found":false,"body":null,"error":"","message":"","abi":%s,"version":"v9.1.0"}`+"\n", level)
				continue
			}
			fmt.Println(emptyAnswer)
		}
		os.Exit(0)
	}
	os.Exit(m.Run())
}

func TestStartHost(t *testing.T) {
	executable, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		name    string
		ostrel  string
		level   string
		problem string
	}{
		{"same level", executable, "16", ""},
		{"other level", executable, "15",
			"the ostrel CLI v9.1.0 is of ABI level 15 and this SDK of level 16; run ostrel module test once after upgrading the CLI"},
		{"no CLI", "", "16", problemStart + `exec: "ostrel": executable file not found in $PATH`},
		// It ends before it answers: the write or the read fails.
		{"stops at once", "/bin/true", "16", problemStopped},
	}
	for _, c := range cases {
		if c.ostrel == "/bin/true" {
			if _, err := os.Stat(c.ostrel); err != nil {
				continue
			}
		}
		t.Run(c.name, func(t *testing.T) {
			saved := host
			t.Setenv("OSTREL", c.ostrel)
			t.Setenv("OSTREL_SDK_TEST_HOST", c.level)
			t.Setenv("PATH", t.TempDir())
			host = hostConnection{}
			defer func() {
				if closer, ok := host.input.(interface{ Close() error }); ok {
					closer.Close()
				}
				host = saved
			}()
			startHost()
			if !strings.HasPrefix(host.problem, c.problem) || (host.problem == "") != (c.problem == "") {
				t.Errorf("problem %q, want %q", host.problem, c.problem)
			}
			if c.problem == "" {
				return
			}
			// Every test of the process then fails at once with the problem,
			// and the host is not started again.
			savedRegistration := registration
			defer func() { registration = savedRegistration }()
			registration = registrationRecord{manifest: shopManifest, dispatch: func(string, []byte) (any, error) { return nil, nil }}
			for range 2 {
				testing := scenario(func(*Test) {})
				if testing.fatal() != "ostrel: "+host.problem {
					t.Errorf("the test failed with %q", testing.fatal())
				}
			}
		})
	}
}

type shelf string

type level int

type rack struct{ Slots int }

// The panic's value is written as the runtime writes it when the module
// panics in a release.
func TestPanicMessage(t *testing.T) {
	cases := []struct {
		value any
		want  string
	}{
		{"out of stock", "panic: out of stock"},
		{errors.New("disk full"), "panic: disk full"},
		{shelf("top"), `panic: ostrel.shelf("top")`},
		{level(3), "panic: ostrel.level(3)"},
		{42, "panic: 42"},
		{true, "panic: true"},
		{1.5, "panic: 1.5"},
		{-2e-10, "panic: -2e-10"},
		{float32(0.1), "panic: 0.1"},
		{complex(1, -1), "panic: (1-1i)"},
		{time.Second, "panic: 1s"},
		{rack{2}, "panic: (ostrel.rack) {Slots:2}"},
		{"two\nlines", "panic: two lines"},
	}
	for _, c := range cases {
		if got := panicMessage(c.value); got != c.want {
			t.Errorf("panicMessage(%#v) = %q, want %q", c.value, got, c.want)
		}
	}
}
