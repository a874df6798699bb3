//go:build wasip1

package ostrel

import (
	"encoding/json"
	"errors"
	"unsafe"
)

// The four functions of the module runtime. Pointers are offsets into the
// module's memory, lengths unsigned 32-bit numbers.

// hostInput gives the length of the pending message and, given a buffer,
// copies the message into it.
//
//go:wasmimport ostrel_v3 input
func hostInput(pointer unsafe.Pointer, capacity uint32) uint32

// hostOutput hands over the output of the call.
//
//go:wasmimport ostrel_v3 output
func hostOutput(pointer unsafe.Pointer, length uint32)

// hostLog hands over one log entry.
//
//go:wasmimport ostrel_v3 log
func hostLog(pointer unsafe.Pointer, length uint32)

// hostOp performs one data operation and gives the length of its answer,
// which becomes the pending message.
//
//go:wasmimport ostrel_v3 op
func hostOp(pointer unsafe.Pointer, length uint32) uint32

// envelope is what the runtime hands to handle: the call and its arguments.
type envelope struct {
	Call      callInput       `json:"call"`
	Arguments json.RawMessage `json:"arguments"`
}

// output is what handle hands back: the result or the module error.
type output struct {
	Result json.RawMessage `json:"result,omitempty"`
	Error  *ModuleError    `json:"error,omitempty"`
}

// handle runs one function call.
//
//go:wasmexport handle
func handle() {
	forgetCall()
	var call envelope
	decode(readMessage(hostInput(nil, 0)), &call)
	invocation = call.Call
	if registration.dispatch == nil {
		abort(call.Call.Function + ": the module has no generated code")
	}
	result, err := registration.dispatch(call.Call.Function, call.Arguments)
	if err != nil {
		var moduleError *ModuleError
		if errors.As(err, &moduleError) {
			writeOutput(output{Error: moduleError})
			return
		}
		abort(call.Call.Function + ": " + err.Error())
	}
	writeOutput(output{Result: encode(result)})
}

// readMessage copies the pending message of the given length.
func readMessage(length uint32) []byte {
	message := make([]byte, length)
	if length > 0 {
		hostInput(unsafe.Pointer(&message[0]), length)
	}
	return message
}

func writeOutput(record output) {
	data := encode(record)
	hostOutput(unsafe.Pointer(&data[0]), uint32(len(data)))
}

// operation performs one encoded data operation and gives the encoded answer.
func operation(request []byte) []byte {
	return readMessage(hostOp(unsafe.Pointer(&request[0]), uint32(len(request))))
}

// writeLog hands an encoded log entry to the runtime.
func writeLog(entry []byte) {
	hostLog(unsafe.Pointer(&entry[0]), uint32(len(entry)))
}

// abort ends the call as a failure that the runtime reports.
func abort(text string) {
	panic(text)
}
