//go:build tinygo && wasip1

package ostrel

import "encoding/json"

// warmup runs the JSON code of every type that calls use once, before the
// first call, so that the first call of a module is not slower than the rest.
//
//go:wasmexport warmup
func warmup() {
	Warm[envelope](`{"call":{"function":"buy","kind":"mutation","playerId":"p","now":"2026-01-02T03:04:05.678Z","seed":1,"environment":"production"},"arguments":{"count":1}}`)
	Warm[output](`{"result":{"ok":true},"error":{"code":"sold_out","message":"sold out"}}`)
	Warm[logEntry](`{"level":"info","message":"warm"}`)
	Warm[operationRequest](`{"op":"counter.add","name":"coins","key":"k","field":"f","function":"f","amount":1,"body":{"a":1},"asset":"gold","at":"2026-01-02T03:04:05.678Z","every":1,"max":1,"member":"m","previous":true,"player":"p"}`)
	Warm[operationResponse](`{"number":1,"found":true,"body":{"a":1},"error":"insufficient","message":"m"}`)
	Warm[Amount](`{"asset":"gold","amount":1}`)
	Warm[[]Amount](`[{"asset":"gold","amount":1}]`)
	Warm[Window](`{"start":"2026-01-02T03:04:05+03:00","end":"2026-01-03T03:04:05+03:00"}`)
	Warm[RegenRule](`{"every":1,"max":1}`)
	Warm[RegenState](`{"value":1,"max":2,"every":1,"nextAt":"2026-01-02T03:04:06Z","fullAt":"2026-01-02T03:04:06Z","at":"2026-01-02T03:04:05Z"}`)
	Warm[[]Entry](`[{"member":"m","score":1,"place":1}]`)
	Warm[map[string]json.RawMessage](`{"a":{"b":1}}`)
	Warm[[]json.RawMessage](`[{"b":1}]`)
	Warm[string](`"s"`)
	Warm[bool](`true`)
	Warm[int64](`1`)
	Warm[[]string](`["s"]`)
	Warm[[]int64](`[1]`)
	Warm[struct{}](`{}`)
	if registration.warmup != nil {
		registration.warmup()
	}
}
