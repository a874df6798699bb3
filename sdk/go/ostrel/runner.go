//go:build !wasip1

package ostrel

import (
	"bufio"
	"encoding/json"
	"errors"
	"io"
	"os"
	"os/exec"
)

// With `ostrel module test --wasm` the functions of the module do not run in
// the test process: each call goes to one instance of the module's
// WebAssembly build, run by the tool's runner, which hands every operation of
// the module back here to be answered as a native call's would be.

// The variables through which the tool names the built module and the runner.
const (
	wasmVariable   = "OSTREL_WASM"
	runnerVariable = "OSTREL_WASM_RUNNER"
)

const (
	problemRunner        = "the WebAssembly runner: "
	problemRunnerStopped = "the WebAssembly runner stopped: "
)

// runnerConnection is the line connection to the runner process. Like the
// host's, it is not used again once a problem is recorded.
type runnerConnection struct {
	started bool
	input   io.Writer
	output  *bufio.Reader
	problem string
}

var runner runnerConnection

// runnerEnvelope is one call as the module reads it.
type runnerEnvelope struct {
	Call      callInput       `json:"call"`
	Arguments json.RawMessage `json:"arguments,omitempty"`
}

// runnerMessage is one line of the runner.
type runnerMessage struct {
	Ready  bool            `json:"ready"`
	Op     json.RawMessage `json:"op"`
	Log    json.RawMessage `json:"log"`
	Output json.RawMessage `json:"output"`
	Trap   *string         `json:"trap"`
}

// runnerOutput is how the module ended a call.
type runnerOutput struct {
	Result json.RawMessage `json:"result"`
	Error  *ModuleError    `json:"error"`
}

// runnerReply is the harness's answer to an operation.
type runnerReply struct {
	Answer json.RawMessage `json:"answer,omitempty"`
	Abort  bool            `json:"abort,omitempty"`
}

// usesWasm tells whether the module's calls go to its WebAssembly build.
func usesWasm() bool {
	return os.Getenv(wasmVariable) != ""
}

// startRunner starts the runner on the built module and waits until the
// module is loaded. A failure is recorded as the connection's problem.
func startRunner() {
	runner.started = true
	module := os.Getenv(wasmVariable)
	// The build is an input of the tests' results: go test reuses a result only while the files the test
	// opened are unchanged, and the build can change while the test binary does not (a file for wasip1).
	if file, err := os.Open(module); err == nil {
		file.Close()
	}
	command := exec.Command(os.Getenv(runnerVariable), "serve", module)
	command.Stderr = os.Stderr
	input, err := command.StdinPipe()
	if err != nil {
		runner.problem = "exec.Cmd.StdinPipe: " + err.Error()
		return
	}
	output, err := command.StdoutPipe()
	if err != nil {
		runner.problem = "exec.Cmd.StdoutPipe: " + err.Error()
		return
	}
	if err := command.Start(); err != nil {
		runner.problem = problemRunner + err.Error()
		return
	}
	// Like the host, the runner serves every test of this process and ends
	// when its input closes as this process ends.
	runner.input = input
	runner.output = bufio.NewReader(output)
	message, err := runner.read()
	switch {
	case err != nil:
		runner.problem = problemRunnerStopped + err.Error()
	case message.Trap != nil:
		runner.problem = *message.Trap
	case !message.Ready:
		runner.problem = problemRunner + "no greeting"
	}
}

func (connection *runnerConnection) write(value any) error {
	line, err := json.Marshal(value)
	if err != nil {
		return err
	}
	_, err = connection.input.Write(append(line, '\n'))
	return err
}

func (connection *runnerConnection) read() (runnerMessage, error) {
	var message runnerMessage
	line, err := connection.output.ReadBytes('\n')
	if err != nil {
		return message, err
	}
	if err := json.Unmarshal(line, &message); err != nil {
		return message, errors.New("json.Unmarshal: " + err.Error())
	}
	return message, nil
}

// stopped records that the runner can no longer be used.
func (connection *runnerConnection) stopped(err error) {
	connection.problem = problemRunnerStopped + err.Error()
}

// dispatchWasm runs the running call in the module's WebAssembly build and
// gives the encoded result or the module error. A trap fails the test.
func (test *Test) dispatchWasm(arguments []byte) ([]byte, error) {
	test.testing.Helper()
	if !runner.started && runner.problem == "" {
		startRunner()
	}
	if runner.problem != "" {
		test.trap(runner.problem)
	}
	if err := runner.write(runnerEnvelope{Call: invocation, Arguments: arguments}); err != nil {
		runner.stopped(err)
		test.trap(runner.problem)
	}
	// Whether the runner's call has ended, and whether it waits for the
	// answer of an operation. When the test ends inside the call (a trap of
	// the host, a missing stub), the runner's call is ended too, so that the
	// next call finds it ready.
	ended, waiting := false, false
	defer func() {
		if !ended {
			runner.end(waiting)
		}
	}()
	for {
		message, err := runner.read()
		if err != nil {
			ended = true
			runner.stopped(err)
			test.trap(runner.problem)
		}
		switch {
		case message.Op != nil:
			waiting = true
			answer := test.operate(message.Op)
			waiting = false
			if err := runner.write(runnerReply{Answer: answer}); err != nil {
				ended = true
				runner.stopped(err)
				test.trap(runner.problem)
			}
		case message.Log != nil:
			writeLog(message.Log)
		case message.Trap != nil:
			ended = true
			test.trap(*message.Trap)
		case message.Output != nil:
			ended = true
			var result runnerOutput
			test.decode(message.Output, &result)
			if result.Error != nil {
				return nil, &ModuleError{Code: result.Error.Code, Message: result.Error.Message}
			}
			return result.Result, nil
		default:
			ended = true
			runner.problem = problemRunner + "an unknown message"
			test.trap(runner.problem)
		}
	}
}

// end ends a call that the test left: operations are refused until the
// runner reports the call's end.
func (connection *runnerConnection) end(waiting bool) {
	if connection.problem != "" {
		return
	}
	for {
		if waiting {
			if err := connection.write(runnerReply{Abort: true}); err != nil {
				connection.stopped(err)
				return
			}
		}
		message, err := connection.read()
		if err != nil {
			connection.stopped(err)
			return
		}
		if message.Trap != nil || message.Output != nil {
			return
		}
		waiting = message.Op != nil
	}
}
