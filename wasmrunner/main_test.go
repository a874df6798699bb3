package main

import (
	"bufio"
	"bytes"
	"context"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/tetratelabs/wazero"
)

// A small module, written byte by byte: function types, imported functions (module, name, type) and
// exported functions with empty bodies (name, type). Every count and length stays below 128.
type imported struct {
	module, name string
	typ          byte
}

type exported struct {
	name string
	typ  byte
	body []byte // the instructions, without the final end; none when nil
}

func wasmModule(types [][2][]byte, imports []imported, exports []exported) []byte {
	name := func(s string) []byte { return append([]byte{byte(len(s))}, s...) }
	section := func(id byte, items int, content []byte) []byte {
		body := append([]byte{byte(items)}, content...)
		return append([]byte{id, byte(len(body))}, body...)
	}
	out := []byte("\x00asm\x01\x00\x00\x00")
	var content []byte
	for _, t := range types {
		content = append(content, 0x60, byte(len(t[0])))
		content = append(content, t[0]...)
		content = append(content, byte(len(t[1])))
		content = append(content, t[1]...)
	}
	out = append(out, section(1, len(types), content)...)
	content = nil
	for _, i := range imports {
		content = append(append(append(content, name(i.module)...), name(i.name)...), 0x00, i.typ)
	}
	out = append(out, section(2, len(imports), content)...)
	var functions, exportList, code []byte
	for n, e := range exports {
		functions = append(functions, e.typ)
		exportList = append(append(exportList, name(e.name)...), 0x00, byte(len(imports)+n))
		body := append(append([]byte{0x00}, e.body...), 0x0b)
		code = append(append(code, byte(len(body))), body...)
	}
	out = append(out, section(3, len(exports), functions)...)
	out = append(out, section(7, len(exports), exportList)...)
	return append(out, section(10, len(exports), code)...)
}

const i32 = 0x7f

var (
	none       = [2][]byte{}
	pointerLen = [2][]byte{{i32, i32}, nil}
	withLength = [2][]byte{{i32, i32}, {i32}}
	oneParam   = [2][]byte{{i32}, nil}
)

func TestCheckNamesWhatIsMissingOrExtra(t *testing.T) {
	host := []imported{{"ostrel_v3", "input", 2}, {"ostrel_v3", "output", 1}, {"ostrel_v3", "log", 1}, {"ostrel_v3", "op", 2}}
	types := [][2][]byte{none, pointerLen, withLength, oneParam}
	cases := []struct {
		name    string
		imports []imported
		exports []exported
		warmup  bool
		want    string
	}{
		{"the host's functions and WASI", append(host, imported{"wasi_snapshot_preview1", "fd_write", 0}), []exported{{"handle", 0, nil}}, false, ""},
		{"warmup when asked", host, []exported{{"handle", 0, nil}, {"warmup", 0, nil}}, true, ""},
		{"no handle, no warmup", host, []exported{{"other", 0, nil}}, true, "does not export handle; does not export warmup"},
		{"handle with a parameter", host, []exported{{"handle", 3, nil}}, false, "exports handle with parameters or results"},
		{"other modules and names", append(host, imported{"env", "abort", 0}, imported{"ostrel_v3", "now", 0}), []exported{{"handle", 0, nil}}, false,
			"imports env.abort, ostrel_v3.now, which neither ostrel_v3 nor WASI provides"},
		{"a host function of another signature", []imported{{"ostrel_v3", "op", 1}}, []exported{{"handle", 0, nil}}, false,
			"imports ostrel_v3.op with another signature than ostrel_v3's"},
	}
	ctx := context.Background()
	r := wazero.NewRuntime(ctx)
	defer r.Close(ctx)
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			compiled, err := r.CompileModule(ctx, wasmModule(types, c.imports, c.exports))
			if err != nil {
				t.Fatal(err)
			}
			got := ""
			if err := check(compiled, c.warmup); err != nil {
				got = err.Error()
			}
			if got != c.want {
				t.Errorf("check = %q, want %q", got, c.want)
			}
		})
	}
}

func TestLoadNamesTheFile(t *testing.T) {
	path := filepath.Join(t.TempDir(), "clicker.wasm")
	if err := os.WriteFile(path, wasmModule([][2][]byte{none}, nil, nil), 0o644); err != nil {
		t.Fatal(err)
	}
	_, _, err := load(context.Background(), path, false)
	if err == nil || err.Error() != path+" does not export handle" {
		t.Fatalf("load = %v", err)
	}
}

// Each kind of damage to an entry of the compiled-code cache: the module still loads (compiled again) and
// runs, and the next load finds a whole entry again.
func TestADamagedCacheEntryIsCompiledAgain(t *testing.T) {
	// Functions enough that offset 64 of an entry falls among their offsets, ahead of the code that wazero
	// checks itself.
	functions := []exported{{"handle", 0, nil}}
	for _, name := range []string{"a", "b", "c", "d", "e", "f", "g", "h"} {
		functions = append(functions, exported{name, 0, nil})
	}
	module := wasmModule([][2][]byte{none}, nil, functions)
	damages := map[string]func(path string) error{
		"four bytes at offset 64": func(path string) error {
			data, err := os.ReadFile(path)
			if err != nil {
				return err
			}
			for i := 64; i < 68 && i < len(data); i++ {
				data[i] ^= 0x5a
			}
			return os.WriteFile(path, data, 0o644)
		},
		"one byte flipped": func(path string) error {
			data, err := os.ReadFile(path)
			if err != nil {
				return err
			}
			data[len(data)-9] ^= 0xff
			return os.WriteFile(path, data, 0o644)
		},
		"truncated": func(path string) error { return os.Truncate(path, 20) },
		"emptied":   func(path string) error { return os.Truncate(path, 0) },
	}
	for name, damage := range damages {
		t.Run(name, func(t *testing.T) {
			dir := filepath.Join(t.TempDir(), "compiled")
			t.Setenv("OSTREL_WASM_CACHE", dir)
			path := filepath.Join(t.TempDir(), "clicker.wasm")
			if err := os.WriteFile(path, module, 0o644); err != nil {
				t.Fatal(err)
			}
			loadOnce := func() {
				t.Helper()
				r, compiled, err := load(context.Background(), path, false)
				if err != nil {
					t.Fatalf("load: %v", err)
				}
				defer r.Close(context.Background())
				instance, err := r.InstantiateModule(context.Background(), compiled, wazero.NewModuleConfig())
				if err != nil {
					t.Fatalf("instantiate: %v", err)
				}
				for _, f := range functions {
					if _, err := instance.ExportedFunction(f.name).Call(context.Background()); err != nil {
						t.Fatalf("call %s: %v", f.name, err)
					}
				}
			}
			loadOnce()
			var entries []string
			filepath.WalkDir(dir, func(p string, d os.DirEntry, err error) error {
				if err == nil && !d.IsDir() && cacheEntry(d.Name()) {
					entries = append(entries, p)
				}
				return nil
			})
			if len(entries) == 0 {
				t.Fatal("no cache entry written")
			}
			for _, entry := range entries {
				if err := damage(entry); err != nil {
					t.Fatal(err)
				}
			}
			loadOnce()
			loadOnce()
			for _, entry := range entries {
				if sum, err := os.ReadFile(entry + ".sum"); err != nil || string(sum) != fileDigest(entry) {
					t.Errorf("%s is not sealed whole: %q, %v", entry, sum, err)
				}
			}
		})
	}
}

func TestPanicText(t *testing.T) {
	cases := []struct{ stderr, want string }{
		{"", ""},
		{"some output\n", ""},
		{"panic: boom\n\ngoroutine 1 [running]:\nmain.f()\n", "panic: boom"},
		{"log line\npanic: buy: out of stock [recovered]\n\tpanic: again\n\ngoroutine 1:\n", "panic: buy: out of stock [recovered] panic: again"},
		{"panic: first\n\npanic: second\n", "panic: second"},
	}
	for _, c := range cases {
		if got := panicText(c.stderr); got != c.want {
			t.Errorf("panicText(%q) = %q, want %q", c.stderr, got, c.want)
		}
	}
}

// A call that never returns ends at the time limit with a trap; the next call gets a new instance and meets
// the same limit, so the runner serves on.
func TestACallPastTheTimeLimitTraps(t *testing.T) {
	spin := []byte{0x03, 0x40, 0x0c, 0x00, 0x0b} // loop, br 0, end
	path := filepath.Join(t.TempDir(), "spin.wasm")
	if err := os.WriteFile(path, wasmModule([][2][]byte{none}, nil, []exported{{"handle", 0, spin}}), 0o644); err != nil {
		t.Fatal(err)
	}
	envelope := `{"call":{"function":"spin"},"arguments":{}}` + "\n"
	var out bytes.Buffer
	s := &server{in: bufio.NewReader(strings.NewReader(envelope + envelope)), out: bufio.NewWriter(&out), limit: 50 * time.Millisecond}
	if err := s.serve(context.Background(), path); err != nil {
		t.Fatal(err)
	}
	trap := `{"trap":"over the time limit of 50ms"}` + "\n"
	if want := `{"ready":true}` + "\n" + trap + trap; out.String() != want {
		t.Fatalf("the runner wrote %q, want %q", out.String(), want)
	}
}

func TestTimeLimit(t *testing.T) {
	cases := []struct {
		text string
		want time.Duration
		ok   bool
	}{
		{"", 30 * time.Second, true},
		{"2m", 2 * time.Minute, true},
		{"0", 0, true},
		{"1500000000ns", 1500 * time.Millisecond, true},
		{"-1s", 0, false},
		{"soon", 0, false},
	}
	for _, c := range cases {
		got, err := timeLimit(c.text)
		if (err == nil) != c.ok || got != c.want {
			t.Errorf("timeLimit(%q) = %v, %v", c.text, got, err)
		}
	}
}
