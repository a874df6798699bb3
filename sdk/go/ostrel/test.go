//go:build !wasip1

package ostrel

import (
	"bufio"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"os/exec"
	"reflect"
	"runtime"
	"runtime/debug"
	"slices"
	"strconv"
	"strings"
	"time"
)

// The test harness runs a module's functions in the test process and keeps
// their data in the local test host, `ostrel host`, which it starts once per
// test process and talks to one JSON line at a time.

const (
	kindMutation    = "mutation"
	kindQuery       = "query"
	timerPrefix     = "timer:"
	firstPlayer     = "player"
	testEnvironment = "test"

	// maxTimerRuns bounds the timers that one Advance runs, so that a handler
	// that keeps scheduling itself in the past cannot hang the test.
	maxTimerRuns = 10000
)

// The requests of the harness itself, beside the data operations.
const (
	requestHello    = "hello"
	requestReset    = "test.reset"
	requestAs       = "test.as"
	requestDayStart = "test.dayStart"
	requestAssets   = "test.assets"
	requestProfile  = "test.profile"
	requestContent  = "test.content"
	requestEmitted  = "test.emitted"
	requestDue      = "test.due"
	requestBegin    = "test.begin"
	requestFinish   = "test.finish"
)

// testStart is the clock of every new test.
var testStart = time.Date(2026, time.January, 5, 12, 0, 0, 0, time.UTC)

// The problems that keep the host from serving tests.
const (
	problemStart   = "the tests of a module run with ostrel module test, or with the ostrel CLI on PATH or in OSTREL: "
	problemStopped = "the ostrel CLI stopped: "
	problemABI     = "the ostrel CLI %s is of ABI level %d and this SDK of level %d; run ostrel module test once after upgrading the CLI"
)

// TestingT is what the harness needs of a *testing.T.
type TestingT interface {
	Helper()
	Fatalf(format string, arguments ...any)
	Logf(format string, arguments ...any)
	Cleanup(function func())
}

// Test is one test of the module: its clock, its current player and the
// stubs of the modules it requires. The host keeps its data.
type Test struct {
	testing   TestingT
	described testDescription
	now       time.Time
	seed      int64
	dayStart  time.Duration
	player    string
	stubs     map[string]func(body []byte) (any, error)
	call      string
}

// testDescription is the part of the built manifest the harness reads.
type testDescription struct {
	Functions map[string]testFunction `json:"functions"`
	On        []string                `json:"on"`
}

type testFunction struct {
	Kind string `json:"kind"`
}

// testRequest is a request of the harness to the host.
type testRequest struct {
	Op       string          `json:"op"`
	Name     string          `json:"name,omitempty"`
	Function string          `json:"function,omitempty"`
	Amount   int64           `json:"amount,omitempty"`
	Body     json.RawMessage `json:"body,omitempty"`
	At       *time.Time      `json:"at,omitempty"`
	Player   string          `json:"player,omitempty"`
	Mutation bool            `json:"mutation,omitempty"`
	Commit   bool            `json:"commit,omitempty"`
	Shared   bool            `json:"shared,omitempty"`
}

// testAnswer is the part of the host's answer that the harness reads; data
// operations hand the whole answer on to the module.
type testAnswer struct {
	Found   bool            `json:"found"`
	Body    json.RawMessage `json:"body"`
	Message string          `json:"message"`
	Trap    string          `json:"trap"`
	Log     string          `json:"log"`
	ABI     int             `json:"abi"`
	Version string          `json:"version"`
}

// testTimer is a timer that came due.
type testTimer struct {
	Player  string          `json:"player"`
	Name    string          `json:"name"`
	Payload json.RawMessage `json:"payload"`
	At      time.Time       `json:"at"`
}

// hostConnection is the line connection to the host process. Once a problem
// is recorded the connection is not used again, so every later test fails at
// once with the same text.
type hostConnection struct {
	started bool
	input   io.Writer
	output  *bufio.Reader
	problem string
}

var (
	// activeTest is the test whose NewTest ran last and whose cleanup has not
	// run; the module's data operations go to it.
	activeTest *Test

	host hostConnection
)

// startHost starts the host process and checks that it speaks this ABI
// level. A failure is recorded as the connection's problem.
func startHost() {
	host.started = true
	program := os.Getenv("OSTREL")
	if program == "" {
		program = "ostrel"
	}
	command := exec.Command(program, "host")
	command.Stderr = os.Stderr
	input, err := command.StdinPipe()
	if err != nil {
		host.problem = "exec.Cmd.StdinPipe: " + err.Error()
		return
	}
	output, err := command.StdoutPipe()
	if err != nil {
		host.problem = "exec.Cmd.StdoutPipe: " + err.Error()
		return
	}
	if err := command.Start(); err != nil {
		host.problem = problemStart + err.Error()
		return
	}
	// The process is not waited for: it serves every test of this process
	// and ends when its input closes as this process ends.
	host.input = input
	host.output = bufio.NewReader(output)
	hello(encodeRequest(testRequest{Op: requestHello}))
}

// hello exchanges the greeting and records a problem when it fails or the
// host speaks another ABI level.
func hello(line []byte) {
	raw, err := host.exchange(line)
	var answer testAnswer
	if err == nil {
		err = json.Unmarshal(raw, &answer)
		if err != nil {
			err = errors.New("json.Unmarshal: " + err.Error())
		}
	}
	if err != nil {
		host.problem = problemStopped + err.Error()
		return
	}
	if answer.ABI != ABILevel {
		host.problem = fmt.Sprintf(problemABI, answer.Version, answer.ABI, ABILevel)
	}
}

// exchange writes one request line and reads the answer line, without its
// newline.
func (connection *hostConnection) exchange(line []byte) ([]byte, error) {
	message := make([]byte, 0, len(line)+1)
	message = append(append(message, line...), '\n')
	if _, err := connection.input.Write(message); err != nil {
		return nil, err
	}
	answer, err := connection.output.ReadBytes('\n')
	if err != nil {
		return nil, err
	}
	return answer[:len(answer)-1], nil
}

// encodeRequest writes a request of the harness. Its fields always encode.
func encodeRequest(request testRequest) []byte {
	data, err := json.Marshal(request)
	if err != nil {
		panic("json.Marshal: " + err.Error())
	}
	return data
}

// NewTest starts a test: the host is started on the first test of the
// process, the test's data are reset, the clock is at 2026-01-05 12:00 UTC
// and the current player is "player".
func NewTest(testing TestingT) *Test {
	testing.Helper()
	if registration.dispatch == nil {
		testing.Fatalf("ostrel: the module has no generated code; run ostrel module generate")
		runtime.Goexit()
	}
	test := &Test{testing: testing, now: testStart, stubs: map[string]func([]byte) (any, error){}}
	test.decode([]byte(registration.manifest), &test.described)
	if !host.started && host.problem == "" {
		startHost()
	}
	activeTest = test
	testing.Cleanup(func() {
		if activeTest == test {
			activeTest = nil
		}
	})
	test.request(testRequest{Op: requestReset, Body: test.encode(json.RawMessage(registration.manifest))})
	// The reset emptied every catalog; rows read before it are gone.
	contentRows = nil
	test.As(firstPlayer)
	return test
}

// fail ends the test with a message.
func (test *Test) fail(format string, arguments ...any) {
	test.testing.Helper()
	test.testing.Fatalf(format, arguments...)
	runtime.Goexit()
}

// trap fails the test for a reason given by the host or the SDK, naming the
// function that runs.
func (test *Test) trap(reason string) {
	test.testing.Helper()
	running := test.call
	if running == "" {
		running = "the test"
	}
	test.fail("ostrel: %s: %s", running, reason)
}

func (test *Test) encode(value any) []byte {
	test.testing.Helper()
	data, err := json.Marshal(value)
	if err != nil {
		test.trap("json.Marshal: " + err.Error())
	}
	return data
}

func (test *Test) decode(data []byte, value any) {
	test.testing.Helper()
	if err := json.Unmarshal(data, value); err != nil {
		test.trap("json.Unmarshal: " + err.Error())
	}
}

// exchange sends one line to the host and gives its answer, read and raw.
// The answer's log is printed and its trap fails the test.
func (test *Test) exchange(line []byte) (testAnswer, []byte) {
	test.testing.Helper()
	if host.problem != "" {
		test.fail("ostrel: %s", host.problem)
	}
	raw, err := host.exchange(line)
	if err != nil {
		host.problem = problemStopped + err.Error()
		test.fail("ostrel: %s", host.problem)
	}
	var answer testAnswer
	test.decode(raw, &answer)
	if answer.Log != "" {
		test.testing.Logf("ostrel: %s", answer.Log)
	}
	if answer.Trap != "" {
		test.trap(answer.Trap)
	}
	return answer, raw
}

func (test *Test) request(request testRequest) testAnswer {
	test.testing.Helper()
	answer, _ := test.exchange(encodeRequest(request))
	return answer
}

// idle sets the context that code outside a call sees: the current player,
// the test clock and the day start, and no function.
func (test *Test) idle() {
	random = nil
	invocation = callInput{
		PlayerID:    test.player,
		Now:         test.now,
		Environment: testEnvironment,
		DayStart:    test.dayStartText(),
	}
}

// dayStartText gives the day start as "HH:MM".
func (test *Test) dayStartText() string {
	return time.Date(2000, time.January, 1, 0, 0, 0, 0, time.UTC).Add(test.dayStart).Format("15:04")
}

// As makes the player the current player; a new player is created.
func (test *Test) As(player string) {
	test.testing.Helper()
	now := test.now
	test.request(testRequest{Op: requestAs, Player: player, At: &now})
	test.player = player
	test.idle()
}

// Profile gives the player a profile. The player exists afterwards, so
// events can be sent to it.
func (test *Test) Profile(player string, profile Profile) {
	test.testing.Helper()
	test.request(testRequest{Op: requestProfile, Player: player, Body: test.encode(profile)})
}

// Now gives the test clock.
func (test *Test) Now() time.Time {
	return test.now
}

// Assets names the assets of the release; the wallet refuses any other.
// Without names every asset is accepted.
func (test *Test) Assets(assets ...string) {
	test.testing.Helper()
	body := json.RawMessage("null")
	if len(assets) > 0 {
		body = test.encode(assets)
	}
	test.request(testRequest{Op: requestAssets, Body: body})
}

// DayStart sets the time of day at which the project's days, weeks and
// months start.
func (test *Test) DayStart(offset time.Duration) {
	test.testing.Helper()
	test.request(testRequest{Op: requestDayStart, Amount: int64(offset)})
	test.dayStart = offset
	test.idle()
}

// Advance moves the clock on by the duration and runs, in order, every timer
// that comes due on the way, each at its own time.
func (test *Test) Advance(duration time.Duration) {
	test.testing.Helper()
	target := test.now.Add(duration)
	current := test.player
	for runs := 0; ; runs++ {
		answer := test.request(testRequest{Op: requestDue, At: &target})
		if !answer.Found {
			break
		}
		if runs == maxTimerRuns {
			test.fail("ostrel: %d timers ran in one Advance; a handler keeps scheduling itself in the past", maxTimerRuns)
		}
		var timer testTimer
		test.decode(answer.Body, &timer)
		if timer.At.After(test.now) {
			test.now = timer.At
		}
		var owner string
		if timer.Player == "" {
			now := test.now
			test.request(testRequest{Op: requestAs, At: &now, Shared: true})
			test.player = ""
			test.idle()
			owner = "the shared part"
		} else {
			test.As(timer.Player)
			owner = fmt.Sprintf("the player %q", timer.Player)
		}
		if _, err := test.run(timerPrefix+timer.Name, true, timer.Payload); err != nil {
			test.fail("ostrel: the handler of the timer %q of %s failed: %v", timer.Name, owner, err)
		}
	}
	test.now = target
	test.As(current)
}

// run runs one function of the module as a call: the host keeps the call's
// writes apart and commits them only when the function succeeds. A module
// error is returned.
func (test *Test) run(function string, mutation bool, arguments []byte) ([]byte, error) {
	test.testing.Helper()
	if test.call != "" {
		test.fail("ostrel: %s is called while %s runs; a test runs one function at a time", function, test.call)
	}
	test.request(testRequest{Op: requestBegin, Function: function, Mutation: mutation})
	test.seed++
	test.call = function
	forgetCall()
	kind := kindQuery
	if mutation {
		kind = kindMutation
	}
	invocation = callInput{
		Function:    function,
		Kind:        kind,
		PlayerID:    test.player,
		Now:         test.now,
		Seed:        test.seed,
		Environment: testEnvironment,
		DayStart:    test.dayStartText(),
	}
	commit := false
	defer func() { test.finish(commit) }()
	var result []byte
	var err error
	if usesWasm() {
		result, err = test.dispatchWasm(arguments)
	} else {
		result, err = test.dispatch(function, arguments)
	}
	if err != nil {
		return nil, err
	}
	commit = true
	return result, nil
}

// dispatch runs the function in the test process and gives its encoded
// result or its module error. A panic of the function fails the test as the
// runtime ends such a call, naming the function and the panic's message; the
// process and the tests after this one go on.
func (test *Test) dispatch(function string, arguments []byte) ([]byte, error) {
	test.testing.Helper()
	defer func() {
		if value := recover(); value != nil {
			test.testing.Logf("ostrel: the stack of the panic in %s:\n%s", function, debug.Stack())
			test.trap(panicMessage(value))
		}
	}()
	value, err := registration.dispatch(function, arguments)
	if err != nil {
		var moduleError *ModuleError
		if !errors.As(err, &moduleError) || moduleError == nil {
			test.fail("ostrel: %s returned an error that is not a ostrel.Error: %v", function, err)
		}
		// The caller gets the error as it comes through the runtime: its
		// code and message.
		return nil, &ModuleError{Code: moduleError.Code, Message: moduleError.Message}
	}
	return test.encode(value), nil
}

// finish ends the running call, also when the test failed inside it; only a
// call that succeeded is committed.
func (test *Test) finish(commit bool) {
	test.testing.Helper()
	test.call = ""
	test.idle()
	if host.problem != "" {
		// The test has already failed with the problem.
		return
	}
	test.request(testRequest{Op: requestFinish, Commit: commit})
}

// operate answers one data operation of the module. The host answers every
// operation; a call to a required module it only checks, and the test's stub
// answers it.
func (test *Test) operate(request []byte) []byte {
	test.testing.Helper()
	_, raw := test.exchange(request)
	var operation operationRequest
	test.decode(request, &operation)
	if operation.Op != opModuleCall {
		return raw
	}
	stub, ok := test.stubs[operation.Name+"."+operation.Function]
	if !ok {
		test.trap(fmt.Sprintf("the function %s.%s has no stub in this test; give it one with the Stub function of the package %s",
			operation.Name, operation.Function, operation.Name))
	}
	var response operationResponse
	result, err := stub(operation.Body)
	if err != nil {
		var moduleError *ModuleError
		if !errors.As(err, &moduleError) || moduleError == nil {
			test.trap(fmt.Sprintf("the stub of %s.%s returned an error that is not a ostrel.Error: %v", operation.Name, operation.Function, err))
		}
		response.Error = moduleError.Code
		response.Message = moduleError.Message
	} else {
		response.Body = test.encode(result)
	}
	return test.encode(response)
}

// TestCall runs a function or event handler of the module by its wire name,
// with the arguments passed through JSON as in a release. It gives the
// decoded result, or the module error; a module error leaves the data as they
// were before the call.
func TestCall[Result any](test *Test, function string, arguments any) (Result, error) {
	test.testing.Helper()
	var result Result
	mutation := slices.Contains(test.described.On, function)
	if described, ok := test.described.Functions[function]; ok {
		mutation = described.Kind == kindMutation
	} else if !mutation {
		test.fail("ostrel: the module has no function %q", function)
	}
	data, err := test.run(function, mutation, test.encode(arguments))
	if err != nil {
		return result, err
	}
	test.decode(data, &result)
	return result, nil
}

// TestStub answers the module's calls of a function of a required module
// with the stub, for the rest of the test.
func TestStub[Arguments any, Result any](test *Test, module, function string, stub func(arguments Arguments) (Result, error)) {
	test.stubs[module+"."+function] = func(body []byte) (any, error) {
		var arguments Arguments
		if len(body) > 0 {
			test.decode(body, &arguments)
		}
		result, err := stub(arguments)
		return result, err
	}
}

// TestContent replaces the rows of a catalog.
func TestContent[Row any](test *Test, catalog Content[Row], rows ...Row) {
	test.testing.Helper()
	list := make([]json.RawMessage, 0, len(rows))
	for _, row := range rows {
		list = append(list, test.encode(row))
	}
	answer := test.request(testRequest{Op: requestContent, Name: catalog.name, Body: test.encode(list)})
	if answer.Message != "" {
		test.fail("ostrel: %s", answer.Message)
	}
	contentRows = nil
}

// TestEmitted gives the payloads of the event sent to any player, in order.
// Events of calls that failed are not among them.
func TestEmitted[Payload any](test *Test, event Emitter[Payload]) []Payload {
	test.testing.Helper()
	return emitted(test, event, "")
}

// TestEmittedTo gives the payloads of the event sent to the player, in order.
func TestEmittedTo[Payload any](test *Test, event Emitter[Payload], player string) []Payload {
	test.testing.Helper()
	return emitted(test, event, player)
}

func emitted[Payload any](test *Test, event Emitter[Payload], player string) []Payload {
	test.testing.Helper()
	answer := test.request(testRequest{Op: requestEmitted, Name: event.name, Player: player})
	var list []json.RawMessage
	test.decode(answer.Body, &list)
	payloads := make([]Payload, 0, len(list))
	for _, item := range list {
		var payload Payload
		test.decode(item, &payload)
		payloads = append(payloads, payload)
	}
	return payloads
}

// panicMessage is the line with which the Go runtime reports a panic of the
// value, "panic: " and the value as the runtime prints it, on one line: a
// module built for the runtime prints this line when it panics, and the
// runtime reports the call's failure with it.
func panicMessage(value any) string {
	text := "panic: " + panicValue(value)
	return strings.Join(strings.Fields(text), " ")
}

// panicValue prints a panic's value as the runtime does: an error by its
// Error text, a Stringer by its String text, values of the basic kinds as the
// built-in print writes them (numbers in their shortest form, the type's name
// around those of named types), anything else by its type and its value.
func panicValue(value any) string {
	switch v := value.(type) {
	case nil:
		return "nil"
	case error:
		return v.Error()
	case fmt.Stringer:
		return v.String()
	case string:
		return v
	}
	v := reflect.ValueOf(value)
	name := v.Type().String()
	named := v.Type().PkgPath() != ""
	wrap := func(text string) string {
		if named {
			return name + "(" + text + ")"
		}
		return text
	}
	switch v.Kind() {
	case reflect.String:
		return name + `("` + v.String() + `")`
	case reflect.Bool:
		return wrap(strconv.FormatBool(v.Bool()))
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64:
		return wrap(strconv.FormatInt(v.Int(), 10))
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64, reflect.Uintptr:
		return wrap(strconv.FormatUint(v.Uint(), 10))
	case reflect.Float32, reflect.Float64:
		return wrap(strconv.FormatFloat(v.Float(), 'g', -1, v.Type().Bits()))
	case reflect.Complex64, reflect.Complex128:
		text := strconv.FormatComplex(v.Complex(), 'g', -1, v.Type().Bits())
		if named {
			return name + text
		}
		return text
	}
	// The runtime names the type and the value's address; the value says more.
	return fmt.Sprintf("(%s) %+v", name, value)
}
