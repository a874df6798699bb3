package ostrel

import (
	"bytes"
	"encoding/json"
	"math/rand/v2"
	"time"
)

// callInput is the context of one call, as the runtime hands it to the module.
type callInput struct {
	Function    string    `json:"function"`
	Kind        string    `json:"kind"`
	PlayerID    string    `json:"playerId"`
	Now         time.Time `json:"now"`
	Seed        int64     `json:"seed"`
	Environment string    `json:"environment"`
	DayStart    string    `json:"dayStart"`
}

// logEntry is one line of the module's log.
type logEntry struct {
	Level   string `json:"level"`
	Message string `json:"message"`
}

// registration is what the generated glue hands over at initialisation.
type registrationRecord struct {
	manifest string
	dispatch func(function string, arguments []byte) (any, error)
	warmup   func()
}

// Package state of one module instance. The per-call parts (invocation,
// random, contentRows) are replaced at the start of every call.
var (
	registration registrationRecord

	// invocation is the context of the running call.
	invocation callInput

	// random is the call's random source, made on first use.
	random *rand.Rand

	// contentRows holds, by catalog name, the rows that All read during the
	// running call.
	contentRows map[string][]byte
)

// Register stores the module's built manifest, its dispatcher and its warm-up
// function. The generated glue calls it once, at package initialisation.
func Register(manifest string, dispatch func(function string, arguments []byte) (any, error), warmup func()) {
	registration = registrationRecord{manifest: manifest, dispatch: dispatch, warmup: warmup}
}

// Warm decodes the sample into a T and encodes it again, so that the JSON
// code of T is ready before the first call.
func Warm[T any](sample string) {
	var value T
	decode([]byte(sample), &value)
	encode(value)
}

// Now gives the clock of the running call.
func Now() time.Time {
	return invocation.Now
}

// Environment gives the name of the project environment the module runs in.
func Environment() string {
	return invocation.Environment
}

// Random gives the call's random source. It is seeded from the call, so a
// call that is run again draws the same numbers.
func Random() *rand.Rand {
	if random == nil {
		random = rand.New(rand.NewPCG(uint64(invocation.Seed), 0))
	}
	return random
}

// forgetCall drops the per-call state that must not reach the next call.
func forgetCall() {
	random = nil
	contentRows = nil
}

// DecodeArguments decodes a call's arguments into a T. No arguments read as
// the empty object, and keys that T does not know are refused.
func DecodeArguments[T any](arguments []byte) (T, error) {
	var value T
	if len(arguments) == 0 {
		arguments = []byte("{}")
	}
	// As json.Unmarshal, the arguments are one JSON value and nothing after it but white space; the
	// decoder alone would stop after the first value.
	if !json.Valid(arguments) {
		var raw json.RawMessage
		var zero T
		return zero, ErrInvalidArguments.With(json.Unmarshal(arguments, &raw).Error())
	}
	decoder := json.NewDecoder(bytes.NewReader(arguments))
	decoder.DisallowUnknownFields()
	if err := decoder.Decode(&value); err != nil {
		var zero T
		return zero, ErrInvalidArguments.With(err.Error())
	}
	return value, nil
}

// Player is embedded by the module's player type.
type Player struct{}

// ID gives the player of the running call.
func (Player) ID() string {
	return invocation.PlayerID
}

// Wallet gives the ledger of the player of the running call.
func (Player) Wallet() Ledger {
	return Ledger{}
}

// Project is embedded by the module's shared type, the data all players share.
type Project struct{}

// Logger writes the module's log. Use the package variable Log.
type Logger struct{}

// Log is the module's log.
var Log Logger

// Debug logs a message at the level debug.
func (Logger) Debug(message string) { logAt(levelDebug, message) }

// Info logs a message at the level info.
func (Logger) Info(message string) { logAt(levelInfo, message) }

// Warn logs a message at the level warn.
func (Logger) Warn(message string) { logAt(levelWarn, message) }

// Error logs a message at the level error.
func (Logger) Error(message string) { logAt(levelError, message) }

func logAt(level, message string) {
	writeLog(encode(logEntry{Level: level, Message: message}))
}

// encode writes a value as JSON; a value that cannot be written ends the call.
func encode(value any) []byte {
	data, err := json.Marshal(value)
	if err != nil {
		abort("json.Marshal: " + err.Error())
	}
	return data
}

// decode reads JSON into a value; JSON that does not fit ends the call.
func decode(data []byte, value any) {
	if err := json.Unmarshal(data, value); err != nil {
		abort("json.Unmarshal: " + err.Error())
	}
}
