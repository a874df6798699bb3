// The WebAssembly runner of `ostrel module test --wasm`: it runs one instance of a built module and
// serves the module's host imports from the test harness, which talks to it over standard input and
// output, one JSON line each way.
//
//	wasmrunner check [-warmup] <module.wasm>   checks the module's exports and imports
//	wasmrunner serve <module.wasm>             runs calls for the harness
//
// Lines of the harness: an envelope (one call: {"call", "arguments"}), and during a call the answer of
// each operation, {"answer": <operationResponse>}, or {"abort": true} when the test ended inside it.
// Lines of the runner: {"ready": true} once the module is loaded, then for each call any number of
// {"op": <operationRequest>} and {"log": <logEntry>}, ended by {"output": <output>} or {"trap": "<text>"}.
// A module that cannot be loaded is one {"trap"} line, after which the runner exits.
//
// Each call (and the module's initialisation and warm-up) may run for the time limit that OSTREL_WASM_TIME_LIMIT
// gives as a Go duration (30s when unset, none when 0); past it the call ends with the trap "over the time
// limit of <limit>" and the next call gets a new instance, as after any trap.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/rand"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"slices"
	"strings"
	"time"

	"github.com/tetratelabs/wazero"
	"github.com/tetratelabs/wazero/api"
	"github.com/tetratelabs/wazero/imports/wasi_snapshot_preview1"
)

const (
	hostModule = "ostrel_v3"
	wasiModule = wasi_snapshot_preview1.ModuleName

	// limitVariable names the time limit of one call; defaultLimit applies without it.
	limitVariable = "OSTREL_WASM_TIME_LIMIT"
	defaultLimit  = 30 * time.Second
)

// The host's functions and their signatures: pointers and lengths are 32-bit numbers.
var hostFunctions = map[string]struct{ params, results []api.ValueType }{
	"input":  {[]api.ValueType{api.ValueTypeI32, api.ValueTypeI32}, []api.ValueType{api.ValueTypeI32}},
	"output": {[]api.ValueType{api.ValueTypeI32, api.ValueTypeI32}, nil},
	"log":    {[]api.ValueType{api.ValueTypeI32, api.ValueTypeI32}, nil},
	"op":     {[]api.ValueType{api.ValueTypeI32, api.ValueTypeI32}, []api.ValueType{api.ValueTypeI32}},
}

func main() {
	arguments := os.Args[1:]
	warmup := false
	if len(arguments) > 0 && arguments[0] == "check" && len(arguments) > 1 && arguments[1] == "-warmup" {
		warmup = true
		arguments = append([]string{"check"}, arguments[2:]...)
	}
	if len(arguments) != 2 || (arguments[0] != "check" && arguments[0] != "serve") {
		fmt.Fprintln(os.Stderr, "usage: wasmrunner check [-warmup] <module.wasm> | wasmrunner serve <module.wasm>")
		os.Exit(2)
	}
	ctx := context.Background()
	if arguments[0] == "check" {
		r, _, err := load(ctx, arguments[1], warmup)
		if err == nil {
			r.Close(ctx)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	limit, err := timeLimit(os.Getenv(limitVariable))
	if err != nil {
		fmt.Fprintln(os.Stderr, "wasmrunner:", err)
		os.Exit(2)
	}
	s := &server{in: bufio.NewReaderSize(os.Stdin, 1<<16), out: bufio.NewWriter(os.Stdout), limit: limit}
	if err := s.serve(ctx, arguments[1]); err != nil {
		fmt.Fprintln(os.Stderr, "wasmrunner:", err)
		os.Exit(1)
	}
}

// timeLimit reads the time limit of a call: a Go duration, 0 for none, the default when empty.
func timeLimit(text string) (time.Duration, error) {
	if text == "" {
		return defaultLimit, nil
	}
	limit, err := time.ParseDuration(text)
	if err != nil || limit < 0 {
		return 0, fmt.Errorf("%s=%s: want a duration such as 30s, or 0 for no limit", limitVariable, text)
	}
	return limit, nil
}

// load compiles the module and checks what the runtime relies on: the export handle (and warmup when
// asked), and imports from the host and WASI only.
func load(ctx context.Context, path string, warmup bool) (wazero.Runtime, wazero.CompiledModule, error) {
	binary, err := os.ReadFile(path)
	if err != nil {
		return nil, nil, err
	}
	dir := os.Getenv("OSTREL_WASM_CACHE")
	r, compiled, err := compile(ctx, binary, dir)
	if err != nil && dir != "" && strings.HasPrefix(err.Error(), "compilationcache:") {
		// A damaged entry of the compiled-code cache fails every later compile of the module: the cache
		// is dropped and the module compiled again into a fresh one.
		if err = dropCache(dir); err == nil {
			r, compiled, err = compile(ctx, binary, dir)
		}
	}
	if err != nil {
		return nil, nil, fmt.Errorf("compile %s: %w", path, err)
	}
	if err := check(compiled, warmup); err != nil {
		r.Close(ctx)
		return nil, nil, fmt.Errorf("%s %w", path, err)
	}
	return r, compiled, nil
}

// compile compiles the module with the compiled-code cache in dir, if any.
func compile(ctx context.Context, binary []byte, dir string) (wazero.Runtime, wazero.CompiledModule, error) {
	// A call past its time limit is stopped where it runs, also inside a loop that never calls out.
	config := wazero.NewRuntimeConfig().WithCloseOnContextDone(true)
	if dir != "" {
		verifyCache(dir)
		if cache, err := wazero.NewCompilationCacheWithDir(dir); err == nil {
			config = config.WithCompilationCache(cache)
		}
	}
	r := wazero.NewRuntimeWithConfig(ctx, config)
	compiled, err := r.CompileModule(ctx, binary)
	if err != nil {
		r.Close(ctx)
		return nil, nil, err
	}
	if dir != "" {
		sealCache(dir)
	}
	return r, compiled, nil
}

// The entries of the compiled-code cache are machine code that the runner executes as it finds it: an entry
// changed on disk would crash the runner or run as it now is, at every later load. Each entry is sealed
// with its SHA-256 in <entry>.sum once written; before every compile each entry is checked against its
// seal, and one that differs or has none is removed, so that the module is compiled again.

// cacheEntry tells the cache's entries (named by 64 hexadecimal digits) from its temporaries and seals.
func cacheEntry(name string) bool {
	if len(name) != 64 {
		return false
	}
	for _, c := range name {
		if !('0' <= c && c <= '9' || 'a' <= c && c <= 'f') {
			return false
		}
	}
	return true
}

func fileDigest(path string) string {
	f, err := os.Open(path)
	if err != nil {
		return ""
	}
	defer f.Close()
	h := sha256.New()
	if _, err := io.Copy(h, f); err != nil {
		return ""
	}
	return hex.EncodeToString(h.Sum(nil))
}

// cacheEntries lists the entries below dir (wazero keeps them in a directory per version).
func cacheEntries(dir string) []string {
	var entries []string
	filepath.WalkDir(dir, func(p string, d os.DirEntry, err error) error {
		if err == nil && d.Type().IsRegular() && cacheEntry(d.Name()) {
			entries = append(entries, p)
		}
		return nil
	})
	return entries
}

// verifyCache removes every entry that does not match its seal, with the seal.
func verifyCache(dir string) {
	for _, entry := range cacheEntries(dir) {
		if sum, err := os.ReadFile(entry + ".sum"); err == nil && string(sum) == fileDigest(entry) {
			continue
		}
		os.Remove(entry)
		os.Remove(entry + ".sum")
	}
}

// sealCache seals the entries that have no seal yet: those just written by the compile (whole, as wazero
// renames each into place) or by another runner meanwhile. Each seal is written whole the same way.
func sealCache(dir string) {
	for _, entry := range cacheEntries(dir) {
		if _, err := os.Lstat(entry + ".sum"); err == nil {
			continue
		}
		sum := fileDigest(entry)
		if sum == "" {
			continue
		}
		tmp, err := os.CreateTemp(filepath.Dir(entry), filepath.Base(entry)+".sum.*.tmp")
		if err != nil {
			continue
		}
		_, err = tmp.WriteString(sum)
		if err == nil {
			err = tmp.Sync()
		}
		if cerr := tmp.Close(); err == nil {
			err = cerr
		}
		if err == nil {
			err = os.Rename(tmp.Name(), entry+".sum")
		}
		if err != nil {
			os.Remove(tmp.Name())
		}
	}
}

// dropCache removes the compiled-code cache: moved aside by one rename first, so that no runner finds
// half of it, then removed.
func dropCache(dir string) error {
	aside := filepath.Join(filepath.Dir(dir), "."+filepath.Base(dir)+".ostrel-tmp-"+rand.Text()[:16])
	if err := os.Rename(dir, aside); err != nil && !errors.Is(err, os.ErrNotExist) {
		return fmt.Errorf("drop the damaged cache %s: %w; remove it", dir, err)
	}
	os.RemoveAll(aside)
	return nil
}

func check(compiled wazero.CompiledModule, warmup bool) error {
	var problems []string
	exports := compiled.ExportedFunctions()
	for _, name := range []string{"handle", "warmup"} {
		if name == "warmup" && !warmup {
			continue
		}
		definition, ok := exports[name]
		if !ok {
			problems = append(problems, "does not export "+name)
		} else if len(definition.ParamTypes()) != 0 || len(definition.ResultTypes()) != 0 {
			problems = append(problems, "exports "+name+" with parameters or results")
		}
	}
	var extra, wrong []string
	for _, definition := range compiled.ImportedFunctions() {
		module, name, _ := definition.Import()
		switch module {
		case wasiModule:
		case hostModule:
			want, ok := hostFunctions[name]
			if !ok {
				extra = append(extra, module+"."+name)
			} else if !slices.Equal(definition.ParamTypes(), want.params) || !slices.Equal(definition.ResultTypes(), want.results) {
				wrong = append(wrong, module+"."+name)
			}
		default:
			extra = append(extra, module+"."+name)
		}
	}
	for _, definition := range compiled.ImportedMemories() {
		module, name, _ := definition.Import()
		extra = append(extra, module+"."+name)
	}
	if len(extra) > 0 {
		problems = append(problems, "imports "+strings.Join(extra, ", ")+", which neither "+hostModule+" nor WASI provides")
	}
	if len(wrong) > 0 {
		problems = append(problems, "imports "+strings.Join(wrong, ", ")+" with another signature than "+hostModule+"'s")
	}
	if len(problems) > 0 {
		return errors.New(strings.Join(problems, "; "))
	}
	return nil
}

// server runs the calls of one test process against one instance of the module. An instance that
// trapped is dropped; the next call gets a new one.
type server struct {
	in    *bufio.Reader
	out   *bufio.Writer
	limit time.Duration // of each call, the initialisation and the warm-up; 0 for none

	runtime  wazero.Runtime
	compiled wazero.CompiledModule
	instance api.Module
	warmed   bool

	// The running call: the pending message that input gives, the output it handed over, and what the
	// module wrote on its standard error.
	pending []byte
	output  []byte
	stderr  bytes.Buffer
}

// errAborted ends a call whose test ended while an operation waited for its answer.
var errAborted = errors.New("the test ended during the call")

func (s *server) serve(ctx context.Context, path string) error {
	var err error
	s.runtime, s.compiled, err = load(ctx, path, false)
	if err == nil {
		err = s.link(ctx)
	}
	if err == nil {
		err = s.instantiate(ctx)
	}
	if err != nil {
		return s.send("trap", err.Error())
	}
	if err := s.send("ready", true); err != nil {
		return err
	}
	for {
		line, err := s.in.ReadBytes('\n')
		if err == io.EOF && len(line) == 0 {
			return nil
		}
		if err != nil && err != io.EOF {
			return err
		}
		if err := s.call(ctx, line); err != nil {
			return err
		}
	}
}

// link instantiates WASI and the host's four functions.
func (s *server) link(ctx context.Context) error {
	if _, err := wasi_snapshot_preview1.Instantiate(ctx, s.runtime); err != nil {
		return err
	}
	_, err := s.runtime.NewHostModuleBuilder(hostModule).
		NewFunctionBuilder().WithFunc(s.input).Export("input").
		NewFunctionBuilder().WithFunc(s.hostOutput).Export("output").
		NewFunctionBuilder().WithFunc(s.log).Export("log").
		NewFunctionBuilder().WithFunc(s.op).Export("op").
		Instantiate(ctx)
	return err
}

// instantiate makes a new instance and runs its initialisation (the package initialisers of a module
// built as a library).
func (s *server) instantiate(ctx context.Context) error {
	s.stderr.Reset()
	config := wazero.NewModuleConfig().
		WithName("").
		WithStartFunctions("_initialize").
		WithStdout(os.Stderr).
		WithStderr(io.MultiWriter(os.Stderr, &s.stderr)).
		WithSysWalltime().WithSysNanotime().WithSysNanosleep().
		WithRandSource(rand.Reader)
	limited, stop := s.limited(ctx)
	defer stop()
	instance, err := s.runtime.InstantiateModule(limited, s.compiled, config)
	if err != nil {
		return errors.New("initialise the module: " + s.failure(limited, err))
	}
	s.instance = instance
	s.warmed = false
	return nil
}

// call runs one call: the envelope is the first pending message.
func (s *server) call(ctx context.Context, envelope []byte) error {
	s.pending = bytes.TrimRight(envelope, "\r\n")
	s.output = nil
	if s.instance == nil {
		if err := s.instantiate(ctx); err != nil {
			return s.send("trap", err.Error())
		}
	}
	s.stderr.Reset()
	if warm := s.instance.ExportedFunction("warmup"); warm != nil && !s.warmed {
		limited, stop := s.limited(ctx)
		_, err := warm.Call(limited)
		stop()
		if err != nil {
			return s.trapped(ctx, "warmup: "+s.failure(limited, err))
		}
		s.warmed = true
	}
	s.stderr.Reset()
	limited, stop := s.limited(ctx)
	_, err := s.instance.ExportedFunction("handle").Call(limited)
	stop()
	if err != nil {
		if errors.Is(err, errAborted) {
			s.drop(ctx)
			return s.send("trap", errAborted.Error())
		}
		return s.trapped(ctx, s.failure(limited, err))
	}
	if s.output == nil {
		return s.trapped(ctx, "handle returned without an output")
	}
	return s.send("output", json.RawMessage(s.output))
}

// trapped reports a trap and drops the instance, whose state is not to be trusted after it.
func (s *server) trapped(ctx context.Context, text string) error {
	s.drop(ctx)
	return s.send("trap", text)
}

func (s *server) drop(ctx context.Context) {
	if s.instance != nil {
		s.instance.Close(ctx)
		s.instance = nil
	}
}

// limited is the context of one run of the module's code: it ends at the time limit.
func (s *server) limited(ctx context.Context) (context.Context, context.CancelFunc) {
	if s.limit <= 0 {
		return context.WithCancel(ctx)
	}
	return context.WithTimeout(ctx, s.limit)
}

// failure is the text of a runtime error: the time limit when the run's context ran out, else what the
// module printed when it panicked, and the runtime's own first line.
func (s *server) failure(limited context.Context, err error) string {
	var aborted *abortError
	if errors.As(err, &aborted) {
		return aborted.text
	}
	if errors.Is(limited.Err(), context.DeadlineExceeded) {
		return "over the time limit of " + s.limit.String()
	}
	text, _, _ := strings.Cut(err.Error(), "\n")
	if printed := panicText(s.stderr.String()); printed != "" {
		return printed + " (" + text + ")"
	}
	return text
}

// panicText is the last panic message a module printed: from a line that begins with "panic: " to the end
// of that paragraph (a panic during a panic adds indented lines to it).
func panicText(stderr string) string {
	at := -1
	if strings.HasPrefix(stderr, "panic: ") {
		at = 0
	}
	if line := strings.LastIndex(stderr, "\npanic: "); line >= 0 {
		at = line + 1
	}
	if at < 0 {
		return ""
	}
	text := stderr[at:]
	if end := strings.Index(text, "\n\n"); end >= 0 {
		text = text[:end]
	}
	return strings.Join(strings.Fields(strings.ReplaceAll(text, "\n", " ")), " ")
}

// abortError ends a call from inside a host function with a text of the runner's own.
type abortError struct{ text string }

func (e *abortError) Error() string { return e.text }

func fail(format string, arguments ...any) {
	panic(&abortError{fmt.Sprintf(format, arguments...)})
}

// read copies a message out of the module's memory; it must be one JSON value.
func read(m api.Module, what string, pointer, length uint32) []byte {
	data, ok := m.Memory().Read(pointer, length)
	if !ok {
		fail("%s: %d bytes at %d lie outside the module's memory", what, length, pointer)
	}
	var compact bytes.Buffer
	if err := json.Compact(&compact, data); err != nil {
		fail("%s: not JSON: %v", what, err)
	}
	return compact.Bytes()
}

func (s *server) input(_ context.Context, m api.Module, pointer, capacity uint32) uint32 {
	if capacity > 0 {
		n := min(capacity, uint32(len(s.pending)))
		if !m.Memory().Write(pointer, s.pending[:n]) {
			fail("input: %d bytes at %d lie outside the module's memory", n, pointer)
		}
	}
	return uint32(len(s.pending))
}

func (s *server) hostOutput(_ context.Context, m api.Module, pointer, length uint32) {
	if s.output != nil {
		fail("output: the call handed over its output twice")
	}
	s.output = read(m, "output", pointer, length)
}

func (s *server) log(_ context.Context, m api.Module, pointer, length uint32) {
	if err := s.send("log", json.RawMessage(read(m, "log", pointer, length))); err != nil {
		panic(err)
	}
}

func (s *server) op(_ context.Context, m api.Module, pointer, length uint32) uint32 {
	if err := s.send("op", json.RawMessage(read(m, "op", pointer, length))); err != nil {
		panic(err)
	}
	line, err := s.in.ReadBytes('\n')
	if err != nil {
		panic(err)
	}
	var reply struct {
		Answer json.RawMessage `json:"answer"`
		Abort  bool            `json:"abort"`
	}
	if err := json.Unmarshal(line, &reply); err != nil {
		panic(fmt.Errorf("read the answer of an operation: %w", err))
	}
	if reply.Abort {
		panic(errAborted)
	}
	s.pending = reply.Answer
	return uint32(len(s.pending))
}

// send writes one line {"<key>": value}.
func (s *server) send(key string, value any) error {
	line, err := json.Marshal(map[string]any{key: value})
	if err != nil {
		return err
	}
	s.out.Write(line)
	s.out.WriteByte('\n')
	return s.out.Flush()
}
